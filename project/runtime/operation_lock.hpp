// The operation lock: an exclusive, non-waiting whole-file lock on ".tarvix/runtime/operation.lock"
// that gives one process at a time the right to change a project, with the advisory owner record
// "lock-owner.json" that a refused process quotes. The lock file is never deleted or replaced: two
// processes locking different files would both win.
// Thread-safety: an OperationLock belongs to one owner (an operation context or the idle recovery);
// the functions are stateless.
// Lifetime: the lock is held from a successful take until its OperationLock is destroyed, which
// deletes the owner record, unlocks and closes the file. A process that dies loses the lock with its
// descriptor; its owner record stays behind until the next operation replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "platform/file_lock.hpp"
#include "platform/open_folder.hpp"
#include "project/runtime/operation_event.hpp"

namespace tarvix::project {

class OperationEventSink;

// What the caller of a mutating operation supplies besides the command.
struct OperationOptions {
  std::optional<std::size_t> threads;
  std::optional<std::string> expected_revision;
  core::CancelFlag cancel_flag;
  std::shared_ptr<OperationEventSink> event_sink;
  bool force = false;
  EventOrigin origin = EventOrigin::cli;
};

// The content of "lock-owner.json"; advisory only.
struct LockOwner {
  std::uint32_t protocol_version = kRuntimeProtocolVersion;
  std::string operation_id;
  EventOrigin origin = EventOrigin::cli;
  ProjectCommand command = ProjectCommand::create;
  std::uint32_t process_id = 0;
  unsigned __int128 started_unix_millis = 0;
};

// The pretty JSON of the record, no line end after the last brace.
std::string lock_owner_text(const LockOwner& owner);
// Writes the record with the replacing atomic write.
Result<void> write_lock_owner_file(const std::filesystem::path& path, const LockOwner& owner);

// A held lock with its owner record in place.
class OperationLock {
 public:
  OperationLock(platform::FileLock file, platform::Location owner_path)
      : file_(std::move(file)), owner_path_(std::move(owner_path)) {}
  OperationLock(OperationLock&& other) noexcept
      : file_(std::move(other.file_)), owner_path_(std::exchange(other.owner_path_, std::nullopt)) {}
  OperationLock& operator=(OperationLock&&) = delete;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  // Releases: deletes the owner record, unlocks and closes; errors are ignored.
  ~OperationLock();

 private:
  platform::FileLock file_;
  std::optional<platform::Location> owner_path_;  // none once moved from
};

// Refuses a runtime folder (or its transactions or quarantine folder) that leads outside the project
// (require_inside_project); creates the runtime folder with its ancestors (CoreError::Io at the folder) and opens
// "operation.lock" for reading and writing, creating it without truncating (CoreError::Io at it).
Result<platform::FileLock> open_operation_lock_file(const platform::OpenFolder& root);

// The refusal of a second mutation: "project is locked by another mutation: {lock error}; advisory
// owner: {owner record}", the record read with a bound and trimmed, its control characters other than
// line feeds escaped, or "active operation metadata unavailable" when it cannot be read as text.
CoreError project_locked_error(const platform::OpenFolder& root, std::error_code lock_error);

// Writes the owner record for a lock just taken and hands both to an OperationLock. A failed write
// closes the file, which releases the lock, and leaves an older owner record as it was.
Result<OperationLock> hold_operation_lock(const platform::OpenFolder& root, platform::FileLock file,
                                          const LockOwner& owner);

}  // namespace tarvix::project
