// The atomic write every file of the program goes through: the content goes to a new, exclusively
// created temporary file (".tmp" and six random letters or digits) beside the target, is flushed to
// disk and renamed onto the target in one step, replacing it or refusing an existing one. The write
// holds an exclusive lock (flock) on its temporary file from its creation on, so that a sweep of
// abandoned temporary files can tell a live one from one whose writer died. Any failure before the
// rename removes the temporary file and the folders the write made, and leaves the target as it was;
// so does SIGINT, SIGTERM or SIGHUP once `install_termination_cleanup` (platform/termination_cleanup)
// ran. Nothing is taken back after the rename: a folder flush that fails then leaves the new file at
// the target and fails the write. Where a change journal is kept for a folder the target lies beneath
// (platform/write_journal), each folder the write makes and the temporary file are entered in it before
// they are made, and the new file, with the digest of what was written, flushed, just before the rename.
// Thread-safety: each AtomicFile belongs to one thread; separate writes of one target may run at once
// (each has its own temporary file; the last replacing rename wins).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"
#include "platform/open_folder.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/sha256.hpp"

namespace tarvix::platform {

enum class ExistingTarget : std::uint8_t {
  refuse,            // an existing target fails with "output exists"
  refuse_use_force,  // the project records' form: "output exists; use --force"
  replace,           // no check; the rename replaces
};

struct AtomicWriteOptions {
  ExistingTarget existing = ExistingTarget::refuse;
  // Flush the directory after the rename, so the new name survives a crash.
  bool sync_directory = true;
};

// Told each name drawn for an atomic write's temporary file before a file of that name is made: a
// caller that must find the file again after a kill records it there first. Its error ends the write.
using BeforeCreatingTemporaryFile = std::function<Result<void>(const std::string& temporary_name)>;

// Gives true when the caller's operation was cancelled.
using CancelCheck = std::function<bool()>;

// An open temporary file beside its target, owned until `commit` renames it or it is discarded.
// Dropping it uncommitted discards it.
class AtomicFile final : public ByteSink {
 public:
  // Refuses, with CoreError::Io at the target and before anything is created: a target that names a
  // folder ("Is a directory": a path ending in "/", "." or "..", or an existing folder, links
  // followed), an empty one or one holding a NUL byte; then an existing target (one whose metadata can
  // be read) unless the options replace. Creates the target's directory with its missing ancestors and
  // the temporary file in it: failures are CoreError::Io at that directory, and remove the folders
  // made. A later failure (`discard`) removes them too, when they are still empty.
  static Result<AtomicFile> create(Location target, AtomicWriteOptions options = {},
                                   const BeforeCreatingTemporaryFile& before_creating = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() override;

  const std::string& target() const { return target_; }
  const std::string& temporary_path() const { return temporary_path_; }
  // The device and inode of the temporary file.
  std::expected<FolderIdentity, std::error_code> identity() const;
  // A second descriptor of the temporary file, opened for reading in the folder it was made in (never
  // by its path again); the caller closes it.
  std::expected<int, std::error_code> open_for_reading() const;

  // Writes straight to the file: interrupted writes are repeated, a write that accepts no bytes
  // fails with "failed to write whole buffer".
  std::error_code write(std::span<const std::uint8_t> bytes) override;
  // Sets the file position to an absolute byte; the file keeps its length.
  std::error_code seek(std::uint64_t position);

  // Gives the file the modification time `modified` (seconds and nanoseconds since 1970).
  std::error_code set_modified_time(std::int64_t seconds, std::int64_t nanoseconds);

  // Flushes what was written so far to disk, so that a commit made later has little left to flush.
  std::error_code flush();
  // Flushes the file to disk, asks `cancelled` (when given) one last time, and renames the file onto
  // the target as the options chose; a refused rename fails with "output exists". A failure before the
  // rename removes the temporary file and gives CoreError::Io at the target (or CoreError::Cancelled).
  // Once the rename is made nothing is taken back: where the options flush the folder, a flush that
  // fails gives CoreError::Io at the target while the new file keeps the target's name (`published`
  // tells the caller so). The data of a replaced file of a megabyte or more are freed on a thread of
  // its own.
  Result<void> commit(const CancelCheck& cancelled = {});
  // Whether the file took the target's name: from then on it stands there, whatever `commit` gives.
  bool published() const { return published_; }
  // Removes the temporary file (a failure to remove it is ignored), closes it and removes the folders
  // `create` made that are still empty.
  void discard();
  // Discards the file and gives CoreError::Io at the target with `error` as its source.
  CoreError fail(std::error_code error);
  // The first failure of `write` or `seek`, if any.
  std::error_code write_failure() const { return write_failure_; }

 private:
  AtomicFile(std::string target, std::string target_name, std::string temporary_path, std::string temporary_name,
             OwnedDescriptor folder, int descriptor, int slot, std::vector<Location> made_directories,
             AtomicWriteOptions options)
      : target_(std::move(target)), target_name_(std::move(target_name)), temporary_path_(std::move(temporary_path)),
        temporary_name_(std::move(temporary_name)), folder_(std::move(folder)), descriptor_(descriptor), slot_(slot),
        made_directories_(std::move(made_directories)), options_(options) {}
  void close_descriptor();
  // Leaves the signal handler's slot and closes the folder.
  void release_slot();

  std::string target_;  // as shown in messages
  std::string target_name_;
  std::string temporary_path_;
  std::string temporary_name_;
  OwnedDescriptor folder_;  // where the temporary file was made and is renamed onto the target
  int descriptor_;
  int slot_;  // where the termination signal handler finds the temporary file; -1 if untracked
  std::vector<Location> made_directories_;  // innermost first
  AtomicWriteOptions options_;
  bool published_ = false;
  Location target_place_;  // told to a write journal kept for its folder (platform/write_journal)
  std::error_code write_failure_;
  // The digest of what was written, taken where a write journal is kept; none once a seek made the
  // bytes written no longer the file's content in order (the commit then reads the file).
  std::unique_ptr<Sha256Hasher> digest_;
  bool digest_in_order_ = true;
};

// `error`, which writing `file`'s content ended with, naming the file when a write of its bytes
// failed: the codecs report such a failure as a serialization error with the system's text alone,
// which would leave the user to guess which file the disk refused ("serialization error:
// Input/output error while writing FILE"). Other errors are given back unchanged. `shown` is the
// file as the user named it; by default the target as the file shows it.
CoreError naming_failed_write(CoreError error, const AtomicFile& file);
CoreError naming_failed_write(CoreError error, const AtomicFile& file, const std::filesystem::path& shown);

// Removes `path`, a temporary file an atomic write left, unless a live write holds it: true when it
// was removed; false when a write holds it, it is no regular file or it cannot be removed. Links are
// never followed.
bool remove_abandoned_temporary_file(const Location& path);

// Writes `bytes` as the whole file at `path` as the options say; a failed write, flush to disk or
// rename is CoreError::Io at `path`.
Result<void> write_whole_file(const Location& path, std::string_view bytes, AtomicWriteOptions options);
// Writes `bytes` as the whole file at `path`, replacing any file there (runtime records).
Result<void> write_file_atomically(const Location& path, std::string_view bytes);
// Writes `bytes` as the whole file at `path`; without `replace` an existing target fails with
// "output exists; use --force" (project records).
Result<void> write_file_no_clobber(const Location& path, std::string_view bytes, bool replace);

// The mount a place lies on, its link not followed: the device, and the mount's own number where the
// system gives one (a folder of the same file system bind-mounted elsewhere keeps its device).
struct MountIdentity {
  std::uint64_t device = 0;
  std::uint64_t mount = 0;
  friend bool operator==(const MountIdentity&, const MountIdentity&) = default;
};
std::expected<MountIdentity, std::error_code> mount_of(const Location& place);

}  // namespace tarvix::platform
