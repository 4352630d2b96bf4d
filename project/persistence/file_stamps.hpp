// File stamps: what a recorded project file looked like when a stage was committed (its path, length
// and last-write time), cheap to compare with the file later without reading it. Holds the stamp
// record, its two JSON readers, the writer of a stamp list, the stamper, and the parallel check of a
// list of stamps against the files on disk.
//
// Recorded paths: a path names a file of the project and is used only when it is relative and stays
// inside the project root once resolved (no ".." component, no symbolic link leading out); otherwise
// the record is refused as corrupt (InvalidConfiguration, naming the recorded path or the link on its
// way). Only an external input that a stage recorded itself (a plate file, a decision file given to
// apply) may be an absolute path outside the project; it is only looked at as a regular file, never
// written.
//
// Last-write times are nanoseconds since 1970 as an unsigned 128-bit count; a time before 1970 is 0.
// Thread-safety: stateless functions; the check spreads its per-stamp work over the shared worker pool,
// which only reads the stamps and the root.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/analysis/hashing.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

struct FileStamp {
  std::string path;  // relative to the project root, or the whole path of a file outside it
  std::uint64_t size = 0;
  unsigned __int128 modified_unix_nanoseconds = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A stamp list in either form: objects (keys in any order, unknown keys skipped, all three required)
// or three-element arrays (path, size, time). Through a parsed value a repeated key keeps its last
// value and the time is limited to 64 bits; through text a repeated key is refused and the time may
// use all 128 bits.
platform::JsonResult<std::vector<FileStamp>> read_file_stamps(platform::ValueSource& source);
platform::JsonResult<std::vector<FileStamp>> read_file_stamp_value(const platform::JsonValue& value);
platform::JsonResult<std::vector<FileStamp>> read_file_stamp_json(platform::JsonReader& reader);

// An array of {"path","size","modified_unix_nanoseconds"} objects in list order.
void write_file_stamps_json(platform::JsonWriter& writer, std::span<const FileStamp> stamps);

// The last-write time of a file's metadata, as stamps record it.
unsigned __int128 modified_unix_nanoseconds(const struct stat& status);

// The stamp of `file` now (metadata following links): a place beneath the root by its path below it,
// one named by path (an outside input) by its whole path, shown as lossy UTF-8. A metadata failure is
// CoreError::Io at `file`.
Result<FileStamp> stamp_project_file(const platform::Location& file);
// The same stamp from the length and last-write time `file` had when a stage opened it to read it.
FileStamp stamp_as_opened(const platform::Location& file, const core::OpenedFileStamp& opened);

// What a recorded path may name: a file of the project, or an external input a stage recorded itself.
enum class RecordedPathKind : std::uint8_t { project_file, external_input };

// Where a recorded path is found now: the file's place, nothing when it (or a folder on its way) does
// not exist or when it is an external input recorded inside the root that a link now leads out of
// (which is never read through: see link_leading_out), the corrupt-record refusal for a path that
// leaves the root otherwise (an absolute external input excepted), or CoreError::Io at the joined path for any other failure to resolve it. An absolute
// external input is read where its folder leads, entered once for the whole command
// (platform/entered_folders) for all the files it holds: beneath the root when the folder lies inside
// (records written before inputs were recorded relative to the root name the project's own plate files
// so), else by its canonical path; a folder that cannot be entered leaves the path as
// recorded, which then names nothing to read. The refusal names `record`, the record file the paths
// were read from (relative to the root), when one is given.
// Thread-safety: `locate` may be called from any number of threads at once.
class RecordedPaths {
 public:
  RecordedPaths(platform::OpenFolder root, std::filesystem::path record = {});
  Result<std::optional<platform::Location>> locate(std::string_view recorded,
                                                   RecordedPathKind kind = RecordedPathKind::project_file) const;
  const platform::OpenFolder& root() const { return root_; }
  // The part of a relative recorded path, as spelled, that is a link leading outside the project (a
  // plates folder moved to another disk with a link left in its place); none for any other path, one
  // that climbs with ".." included.
  std::optional<std::filesystem::path> link_leading_out(std::string_view recorded) const;

 private:
  platform::Location external_place(const std::filesystem::path& absolute) const;

  platform::OpenFolder root_;
  std::filesystem::path record_;
};

// "{link} is a link leading outside the project, to {where it leads}": where it leads resolved from the
// folder that holds the link, as the kernel resolves it, outside the project.
std::string link_leading_out_text(const platform::OpenFolder& root, const std::filesystem::path& link);

// For each stamp, in list order, 1 when the file is still a regular file with the recorded length and
// last-write time and 0 when it differs or no longer exists (bytes, so that workers write their own
// slots). `kinds` gives each stamp's kind (all project files when empty); `record` the record file the
// stamps were read from, for the corrupt-record refusal. Any other failure ends the check with that
// error: the first one recorded, the others dropped, stamps not yet begun skipped.
Result<std::vector<std::uint8_t>> match_stamped_files(const platform::OpenFolder& root,
                                                       std::span<const FileStamp> stamps,
                                                       std::span<const RecordedPathKind> kinds = {},
                                                       const std::filesystem::path& record = {});

}  // namespace tarvix::project
