#include "platform/files.hpp"

#include "platform/core_error.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/file_read.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/door_testing.hpp"
#include "platform/folder_tree.hpp"
#include "platform/random_name.hpp"
#include "platform/termination_cleanup.hpp"
#include "platform/threads.hpp"
#include "platform/write_journal.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace tarvix::platform {
namespace {

constexpr std::size_t kMaxTemporaryAttempts = 65536;

std::string temporary_name() { return random_temporary_name(kTemporaryFilePrefix); }

// The folder the target lives in: for a bare file name named by path, the working folder.
Location target_directory(const Location& target) {
  Location parent = target.parent_path();
  if (parent.folder() == nullptr && parent.path().empty()) return Location::outside(".");
  return parent;
}

bool target_exists(const Location& target) { return status_through_door(target, true).has_value(); }

bool is_directory(const Location& path) {
  const auto status = status_through_door(path, true);
  return status && S_ISDIR(status->st_mode);
}

// Why `target` can never name the file to be written, or nothing. A path ending in a separator, "."
// or ".." names a folder even when none exists yet (the parent of "out.json/" is "out.json", which
// the write would otherwise create); so does an existing folder, links followed. A NUL byte would cut
// the path short, and the file would land under another name.
std::error_code target_refusal(const Location& target) {
  const std::string& spelled = target.path().native();
  if (spelled.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (spelled.find('\0') != std::string::npos) return std::make_error_code(std::errc::invalid_argument);
  const std::filesystem::path name = target.path().filename();
  if (name.empty() || name == "." || name == ".." || is_directory(target)) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  return {};
}

// Removes the folders a failed write made, innermost first. A folder that holds anything by now (the
// file of another write, say) stays, and so do the folders around it.
void remove_made_directories(std::vector<Location>& made) {
  for (const Location& folder : made) {
    if (remove_folder_through_door(folder)) break;
  }
  made.clear();
}

// A replaced file's data are freed when its last reference goes, a few milliseconds for every ten
// megabytes; the replacing rename must not be that reference, or the caller waits for the freeing. A
// reference taken before the rename (a path reference: no device is opened and no lock let go) is
// dropped after it on a thread of its own when the rename unlinked a large file, so the freeing runs
// beside the caller's next work; otherwise, or where no thread can be had, at once.
class ReplacedTarget {
 public:
  static constexpr off_t kReleaseBesideSize = off_t{1} << 20;

  ReplacedTarget(int folder, const std::string& name)
      : descriptor_(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) {}
  ReplacedTarget(const ReplacedTarget&) = delete;
  ReplacedTarget& operator=(const ReplacedTarget&) = delete;
  ~ReplacedTarget() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }

  // Call once the rename has replaced the target.
  void release() {
    struct stat status {};
    if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 0 ||
        status.st_size < kReleaseBesideSize)
      return;
    try {
      std::thread closing = start_thread_without_signals([descriptor = descriptor_] { ::close(descriptor); });
      closing.detach();
      descriptor_ = -1;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  int descriptor_;
};

std::error_code result_of(int status) { return status == 0 ? std::error_code() : last_os_error(); }

// Flushes the entries of the folder held at `folder` (opened for paths only) to disk.
std::error_code sync_held_folder(int folder) {
  const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return last_os_error();
  const OwnedDescriptor owned(readable);
  return sync_descriptor(owned.get());
}

// Renames `from` to `to` in `folder` without ever replacing: renameat2 where the file system has it,
// else link and unlink, which refuses an existing target just the same.
std::error_code rename_file_no_replace(int folder, const std::string& from, const std::string& to) {
  const std::error_code renamed = result_of(::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE));
  if (!renamed) return {};
  if (renamed == std::errc::file_exists) return IoFailure::output_exists;
  if (renamed != std::errc::invalid_argument && renamed != std::errc::function_not_supported &&
      renamed != std::errc::not_supported)
    return renamed;
  if (const std::error_code linked = result_of(::linkat(folder, from.c_str(), folder, to.c_str(), 0))) {
    return linked == std::errc::file_exists ? std::error_code(IoFailure::output_exists) : linked;
  }
  (void)::unlinkat(folder, from.c_str(), 0);
  return {};
}

// Renames `from` onto `to` in `folder`, replacing whatever `to` names; a folder there is refused.
std::error_code rename_replacing(int folder, const std::string& from, const std::string& to) {
  return result_of(::renameat(folder, from.c_str(), folder, to.c_str()));
}

// Takes the lock a write holds on its temporary file for as long as it lives, so that a sweep of
// abandoned temporary files (remove_abandoned_temporary_file) passes over it. A sweep that locked the
// new file first removes it; then the write waits for that lock, finds the file without a name and
// draws another (EEXIST makes the caller do so), the descriptor closed.
std::error_code hold_new_temporary_file(int descriptor) {
  while (::flock(descriptor, LOCK_EX) != 0) {
    // A file system without whole-file locks: the write goes on unguarded.
    if (errno != EINTR) return {};
  }
  struct stat status {};
  if (::fstat(descriptor, &status) == 0 && status.st_nlink == 0) {
    ::close(descriptor);
    return std::make_error_code(std::errc::file_exists);
  }
  return {};
}

// Creates the temporary file without a name in `folder`, locks it, and only then names it `name`, so
// that a sweep of abandoned temporary files never finds it unlocked. EEXIST when the name is taken (the
// caller draws another); none where the system cannot make such a file (no O_TMPFILE, no /proc), for
// the caller to create it by name instead.
std::optional<std::expected<int, std::error_code>> create_locked_before_named(int folder, const std::string& name) {
  const int descriptor = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (descriptor < 0) return std::nullopt;
  while (::flock(descriptor, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::array<char, 64> own_path{};
  std::snprintf(own_path.data(), own_path.size(), "/proc/self/fd/%d", descriptor);
  if (::linkat(AT_FDCWD, own_path.data(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return descriptor;
  const std::error_code error = last_os_error();
  ::close(descriptor);
  if (error == std::errc::file_exists) return std::unexpected(error);
  return std::nullopt;
}

// Creates the temporary file `name` in `folder` exclusively, locked before anyone can find it where
// the system allows, else locked right after; gives the descriptor, or the error.
std::expected<int, std::error_code> create_locked_temporary_file(int folder, const std::string& name) {
  auto descriptor = create_locked_before_named(folder, name).value_or(std::unexpected(std::error_code()));
  if (descriptor || descriptor.error()) return descriptor;
  const int created = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (created < 0) return std::unexpected(last_os_error());
  if (const std::error_code held = hold_new_temporary_file(created)) return std::unexpected(held);
  return created;
}

}  // namespace

bool remove_abandoned_temporary_file(const Location& path) {
  const auto opened = open_through_door(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!opened) return false;
  const OwnedDescriptor file(*opened);
  struct stat held {};
  // Holding the write's own lock proves that no write fills the file any more; the name must still
  // lead to the file locked, or another file would be removed.
  if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
    return false;
  const auto named = status_through_door(path, false);
  return named && identity_of(*named) == identity_of(held) && !remove_file_through_door(path);
}

Result<void> write_whole_file(const Location& path, std::string_view bytes, AtomicWriteOptions options) {
  auto file = AtomicFile::create(path, options);
  if (!file) return std::unexpected(file.error());
  const auto error = file->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (error) return std::unexpected(file->fail(error));
  return file->commit();
}

Result<AtomicFile> AtomicFile::create(Location target, AtomicWriteOptions options,
                                     const BeforeCreatingTemporaryFile& before_creating) {
  if (const auto refusal = target_refusal(target)) return std::unexpected(CoreError::io(target.shown_string(), refusal));
  if (options.existing != ExistingTarget::replace && target_exists(target)) {
    const IoFailure refusal = options.existing == ExistingTarget::refuse_use_force ? IoFailure::output_exists_use_force
                                                                                     : IoFailure::output_exists;
    return std::unexpected(CoreError::io(target.shown_string(), refusal));
  }

  const Location directory = target_directory(target);
  std::vector<Location> made_directories;
  const auto fail_at_directory = [&](std::error_code error) {
    remove_made_directories(made_directories);
    return std::unexpected(CoreError::io(directory.shown_string(), error));
  };
  // The folder is opened once, its missing folders made on the way (only those are named, so that a
  // failed write takes back exactly those): the file is made, renamed onto the target and removed at
  // a failure or a signal relative to it, so the folder checked is the folder written.
  auto folder = open_folder_making_missing(directory, &made_directories);
  if (!folder) return fail_at_directory(folder.error());
  OwnedDescriptor held_folder(std::move(*folder));
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(directory.shown(), error);
  if (error) return fail_at_directory(error);

  for (std::size_t attempt = 0; attempt < kMaxTemporaryAttempts; ++attempt) {
    std::string name = temporary_name();
    // Made relative to its folder the file would fit, but its path, which the rename takes, would not.
    if ((absolute / name).native().size() >= PATH_MAX) return fail_at_directory(std::make_error_code(std::errc::filename_too_long));
    if (before_creating) {
      if (auto told = before_creating(name); !told) {
        remove_made_directories(made_directories);
        return std::unexpected(std::move(told).error());
      }
    }
    // A journal kept for the folder names the file before it exists, so that a kill while it is being
    // filled leaves nothing it does not know.
    if (const std::error_code noted = note_creation_beneath(directory / name, false)) return fail_at_directory(noted);
    int slot = -1;
    const auto descriptor = create_tracked_temporary_file(
        held_folder.get(), name, slot, [&] { return create_locked_temporary_file(held_folder.get(), name); });
    if (descriptor) {
      std::string target_name = target.filename().string();
      std::string temporary_path = (absolute / name).string();
      AtomicFile file(target.shown_string(), std::move(target_name), std::move(temporary_path), std::move(name),
                      std::move(held_folder), *descriptor, slot, std::move(made_directories), options);
      if (journal_kept_beneath(target)) file.digest_ = std::make_unique<Sha256Hasher>();
      file.target_place_ = std::move(target);
      reach_pause_point("temporary-created", file.temporary_path_);
      return file;
    }
    if (descriptor.error() != std::errc::file_exists) return fail_at_directory(descriptor.error());
  }
  return fail_at_directory(IoFailure::too_many_temporary_files);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), target_name_(std::move(other.target_name_)),
      temporary_path_(std::move(other.temporary_path_)), temporary_name_(std::move(other.temporary_name_)),
      folder_(std::move(other.folder_)), descriptor_(other.descriptor_), slot_(other.slot_),
      made_directories_(std::move(other.made_directories_)), options_(other.options_),
      published_(other.published_), target_place_(std::move(other.target_place_)),
      write_failure_(other.write_failure_), digest_(std::move(other.digest_)), digest_in_order_(other.digest_in_order_) {
  other.descriptor_ = -1;
  other.slot_ = -1;
  other.made_directories_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::close_descriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

void AtomicFile::release_slot() {
  // A slot the signal handler took keeps using the folder: it stays open until the process ends.
  if (!release_temporary_slot(slot_)) (void)folder_.release();
  slot_ = -1;
  folder_ = OwnedDescriptor();
}

std::expected<FolderIdentity, std::error_code> AtomicFile::identity() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) return std::unexpected(last_os_error());
  return identity_of(status);
}

std::expected<int, std::error_code> AtomicFile::open_for_reading() const {
  const int descriptor = ::openat(folder_.get(), temporary_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(last_os_error());
  return descriptor;
}

void AtomicFile::discard() {
  if (descriptor_ < 0) return;
  // Removed in the folder it was made in: its path may lead elsewhere by now.
  reach_pause_point("unlink", temporary_path_);
  (void)::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
  release_slot();
  close_descriptor();
  remove_made_directories(made_directories_);
}

CoreError AtomicFile::fail(std::error_code error) {
  discard();
  return CoreError::io(target_, error);
}

std::error_code AtomicFile::write(std::span<const std::uint8_t> bytes) {
  reach_pause_point("temporary-write", temporary_path_);
  if (digest_ && digest_in_order_) digest_->update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const std::error_code error = write_all(descriptor_, bytes);
  if (error && !write_failure_) write_failure_ = error;
  return error;
}

std::error_code AtomicFile::seek(std::uint64_t position) {
  digest_in_order_ = false;
  if (::lseek(descriptor_, static_cast<off_t>(position), SEEK_SET) >= 0) return {};
  const std::error_code error = last_os_error();
  if (!write_failure_) write_failure_ = error;
  return error;
}

CoreError naming_failed_write(CoreError error, const AtomicFile& file) {
  return naming_failed_write(std::move(error), file, file.target());
}

CoreError naming_failed_write(CoreError error, const AtomicFile& file, const std::filesystem::path& shown) {
  if (!file.write_failure() || error.kind() != ErrorKind::Serialization) return error;
  return CoreError::serialization(error.text() + " while writing " + printed_path(shown.native()));
}

std::error_code AtomicFile::set_modified_time(std::int64_t seconds, std::int64_t nanoseconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  if (::futimens(descriptor_, times) != 0) return last_os_error();
  return {};
}

std::error_code AtomicFile::flush() { return sync_descriptor(descriptor_); }

Result<void> AtomicFile::commit(const CancelCheck& cancelled) {
  if (descriptor_ < 0) fault("an atomic file was committed after it was closed");
  if (const auto error = sync_descriptor(descriptor_)) return std::unexpected(fail(error));
  if (cancelled && cancelled()) {
    discard();
    return std::unexpected(CoreError::cancelled());
  }
  // The change journal kept for the folder, if any, knows this file by its final stamp: nothing writes
  // it after this point.
  struct stat written {};
  if (::fstat(descriptor_, &written) != 0) return std::unexpected(fail(last_os_error()));
  std::optional<Sha256Digest> digest;
  if (digest_ && digest_in_order_) digest = digest_->finish();
  if (digest_ && !digest_in_order_) {
    auto read = digest_of_open_file(descriptor_);
    if (!read) return std::unexpected(fail(read.error()));
    digest = *read;
  }
  if (const std::error_code error = note_write_beneath(target_place_, temporary_name_, written, digest))
    return std::unexpected(fail(error));
  reach_pause_point("rename", temporary_path_);
  if (options_.existing == ExistingTarget::replace) {
    ReplacedTarget replaced(folder_.get(), target_name_);
    if (const std::error_code error = rename_replacing(folder_.get(), temporary_name_, target_name_))
      return std::unexpected(fail(error));
    replaced.release();
  } else {
    if (const std::error_code error = rename_file_no_replace(folder_.get(), temporary_name_, target_name_))
      return std::unexpected(fail(error));
  }
  // The file carries the target's name now, and the temporary name may be another writer's by the
  // next moment: nothing after this point removes or renames anything, whatever fails.
  published_ = true;
  const bool handler_holds_folder = !release_temporary_slot(slot_);
  slot_ = -1;
  made_directories_.clear();
  close_descriptor();
  const std::error_code unsynced = options_.sync_directory ? sync_held_folder(folder_.get()) : std::error_code();
  // A folder the signal handler took stays open until the process ends.
  if (handler_holds_folder) (void)folder_.release();
  folder_ = OwnedDescriptor();
  if (unsynced) return std::unexpected(CoreError::io(target_, unsynced));
  return {};
}


Result<void> write_file_atomically(const Location& path, std::string_view bytes) {
  return write_whole_file(path, bytes, AtomicWriteOptions{ExistingTarget::replace, false});
}

Result<void> write_file_no_clobber(const Location& path, std::string_view bytes, bool replace) {
  const auto existing = replace ? ExistingTarget::replace : ExistingTarget::refuse_use_force;
  return write_whole_file(path, bytes, AtomicWriteOptions{existing, true});
}


std::expected<MountIdentity, std::error_code> mount_of(const Location& place) {
  const auto opened = open_through_door(place, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) return std::unexpected(opened.error());
  const OwnedDescriptor held(*opened);
  struct statx status {};
  if (::statx(held.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) != 0)
    return std::unexpected(last_os_error());
  const std::uint64_t device = (static_cast<std::uint64_t>(status.stx_dev_major) << 32) | status.stx_dev_minor;
  return MountIdentity{device, (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id : 0};
}

}  // namespace tarvix::platform
