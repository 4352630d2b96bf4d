#include "project/persistence/file_stamps.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/core_error.hpp"
#include "platform/entered_folders.hpp"
#include "platform/project_door.hpp"
#include "platform/path_destination.hpp"
#include "platform/path_resolution.hpp"
#include "platform/paths.hpp"
#include "platform/workers.hpp"
#include "project/persistence/canonical_json.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/project_boundary.hpp"

namespace tarvix::project {

using platform::JsonResult;
using platform::ValueSource;

namespace {

bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

JsonResult<FileStamp> read_file_stamp(ValueSource& source) {
  static const auto fields = platform::RecordFields<FileStamp>(platform::struct_expecting("FileStamp"))
                                 .field("path", &FileStamp::path, platform::read_string)
                                 .field("size", &FileStamp::size, platform::read_u64)
                                 .field("modified_unix_nanoseconds", &FileStamp::modified_unix_nanoseconds,
                                        platform::read_u128);
  return fields.read(source);
}

// Whether the file the stamp names still has its recorded length and last-write time.
Result<bool> stamp_matches(const RecordedPaths& paths, const platform::OpenFolder& root, const FileStamp& stamp,
                           RecordedPathKind kind) {
  const auto file = TARVIX_TRY(paths.locate(stamp.path, kind));
  if (!file) return false;
  const auto status = platform::status_through_door(*file, true);
  if (!status) {
    if (is_missing(status.error().value())) return false;
    return std::unexpected(CoreError::io((root / stamp.path).shown_string(), status.error()));
  }
  return S_ISREG(status->st_mode) && static_cast<std::uint64_t>(status->st_size) == stamp.size &&
         modified_unix_nanoseconds(*status) == stamp.modified_unix_nanoseconds;
}

}  // namespace

JsonResult<std::vector<FileStamp>> read_file_stamps(ValueSource& source) {
  return platform::read_vector<read_file_stamp>(source);
}

JsonResult<std::vector<FileStamp>> read_file_stamp_value(const platform::JsonValue& value) {
  platform::JsonValue reduced = value;
  keep_last_of_repeated_keys(reduced);
  return platform::read_json_value(reduced, &read_file_stamps);
}

JsonResult<std::vector<FileStamp>> read_file_stamp_json(platform::JsonReader& reader) {
  platform::StreamedJsonSource source(reader);
  return read_file_stamps(source);
}

void write_file_stamps_json(platform::JsonWriter& writer, std::span<const FileStamp> stamps) {
  writer.begin_array();
  for (const auto& stamp : stamps) {
    writer.begin_object();
    writer.key("path");
    writer.string(stamp.path);
    writer.key("size");
    writer.unsigned_integer(stamp.size);
    writer.key("modified_unix_nanoseconds");
    writer.unsigned_integer_128(stamp.modified_unix_nanoseconds);
    writer.end_object();
  }
  writer.end_array();
}

unsigned __int128 modified_unix_nanoseconds(const struct stat& status) {
  if (status.st_mtim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(status.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<unsigned __int128>(status.st_mtim.tv_nsec);
}

namespace {

// A place beneath the root by its names below it; one named by path (an outside input, entered where
// it was taken, so never a project file) by its whole path. The stamp is stored text, so a byte that is
// not UTF-8 is U+FFFD there, as the record has always held it; messages print paths otherwise.
std::string stamped_path(const platform::Location& file) { return platform::display_path(file.path()); }

}  // namespace

Result<FileStamp> stamp_project_file(const platform::Location& file) {
  const auto status = platform::status_through_door(file, true);
  if (!status) return std::unexpected(CoreError::io(file.shown_string(), status.error()));
  return FileStamp{stamped_path(file), static_cast<std::uint64_t>(status->st_size),
                   modified_unix_nanoseconds(*status)};
}

FileStamp stamp_as_opened(const platform::Location& file, const core::OpenedFileStamp& opened) {
  struct stat status {};
  status.st_mtim.tv_sec = static_cast<time_t>(opened.modified_seconds);
  status.st_mtim.tv_nsec = static_cast<long>(opened.modified_nanoseconds);
  return FileStamp{stamped_path(file), opened.size, modified_unix_nanoseconds(status)};
}

RecordedPaths::RecordedPaths(platform::OpenFolder root, std::filesystem::path record)
    : root_(std::move(root)), record_(std::move(record)) {}

platform::Location RecordedPaths::external_place(const std::filesystem::path& absolute) const {
  const std::filesystem::path name = absolute.filename();
  if (name.empty() || name == "." || name == "..") return platform::Location::outside(absolute);
  const auto folder = platform::enter_folder_once(root_, absolute.parent_path());
  if (!folder || !folder->exists) return platform::Location::outside(absolute);
  return folder->place / name;
}

Result<std::optional<platform::Location>> RecordedPaths::locate(std::string_view recorded,
                                                                RecordedPathKind kind) const {
  const std::filesystem::path path(recorded);
  if (path.is_absolute() && kind == RecordedPathKind::external_input) return external_place(path);
  const auto destination = platform::where_place_leads(root_ / path);
  if (!destination) return std::unexpected(CoreError::io((root_ / path).shown_string(), destination.error().error));
  if (destination->leading_out) {
    // An input the stage found inside the project, now behind a link leading out: the inputs are to
    // be taken in again where they are now, not read through the link.
    if (kind == RecordedPathKind::external_input && !destination->leads_out_by_its_text) return std::nullopt;
    return std::unexpected(path_outside_project_error(destination->leading_out->native(), record_));
  }
  if (!destination->exists) return std::nullopt;
  return root_ / path;
}

namespace {

// Where a link below the root leads, outside it: its text read beneath the root, then resolved from
// the folder that holds it, as the kernel resolves it; as far as it can be when it leads nowhere.
std::filesystem::path where_link_leads(const platform::OpenFolder& root, const std::filesystem::path& link) {
  const auto text = platform::link_target_through_door(root / link);
  if (!text) return root.path() / link;
  const std::filesystem::path target = (root.path() / link).parent_path() / *text;
  return platform::resolved_path(target).value_or(target.lexically_normal());
}

}  // namespace

std::string link_leading_out_text(const platform::OpenFolder& root, const std::filesystem::path& link) {
  return shown_in_message(link) + " is a link leading outside the project, to " +
         shown_in_message(where_link_leads(root, link));
}

std::optional<std::filesystem::path> RecordedPaths::link_leading_out(std::string_view recorded) const {
  const std::filesystem::path path(recorded);
  const auto destination = platform::where_place_leads(root_ / path);
  if (!destination || !destination->leading_out || destination->leads_out_by_its_text) return std::nullopt;
  return *destination->leading_out;
}

Result<std::vector<std::uint8_t>> match_stamped_files(const platform::OpenFolder& root,
                                                       std::span<const FileStamp> stamps,
                                                       std::span<const RecordedPathKind> kinds,
                                                       const std::filesystem::path& record) {
  const RecordedPaths paths(root, record);
  std::vector<std::uint8_t> matches(stamps.size(), 0);
  std::atomic<bool> stop{false};
  std::mutex error_slot;
  std::optional<CoreError> first_error;
  platform::WorkerPool::shared_default().for_each_index(stamps.size(), [&](std::size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    const auto matched =
        stamp_matches(paths, root, stamps[i], i < kinds.size() ? kinds[i] : RecordedPathKind::project_file);
    if (matched) {
      matches[i] = *matched ? 1 : 0;
      return;
    }
    stop.store(true, std::memory_order_relaxed);
    // One error is kept; a thread that finds the slot busy or filled drops its own.
    std::unique_lock lock(error_slot, std::try_to_lock);
    if (lock.owns_lock() && !first_error) first_error = matched.error();
  });
  if (first_error) return std::unexpected(*std::move(first_error));
  return matches;
}

}  // namespace tarvix::project
