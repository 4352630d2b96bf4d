#include "project/runtime/runtime_status.hpp"

#include <sys/stat.h>

#include <deque>
#include <string_view>

#include "platform/project_door.hpp"
#include "platform/folder_tree.hpp"
#include "platform/random_name.hpp"
#include "project/runtime/operation_id.hpp"
#include "project/runtime/operation_lock.hpp"
#include "project/runtime/process_facts.hpp"
#include "project/runtime/quarantine.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/runtime_records.hpp"

namespace tarvix::project {

namespace fs = std::filesystem;

namespace {

std::optional<OperationEvent> read_event_record(const platform::Location& path) {
  auto event = read_operation_event_file(path);
  if (!event) return std::nullopt;
  return std::move(*event);
}

// Whether someone holds the operation lock; a lock file that cannot be opened means nobody.
bool operation_lock_is_held(const platform::Location& runtime) {
  auto file = platform::FileLock::open_existing_read_only((runtime / kOperationLockName));
  if (!file) return false;
  if (file->try_lock(platform::LockMode::shared)) return true;
  file->unlock();
  return false;
}

std::vector<OperationEvent> read_recent_events(const platform::Location& log, std::size_t max_events) {
  std::vector<OperationEvent> events;
  if (max_events == 0) return events;
  const auto log_lines = read_event_log_lines(log);
  if (!log_lines) return events;
  std::deque<OperationEvent> kept;
  for (const std::string& line : *log_lines) {
    auto event = parse_operation_event(line);
    if (!event) continue;
    kept.push_back(std::move(*event));
    if (kept.size() > max_events) kept.pop_front();
  }
  events.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return events;
}

// Whether the idle recovery has anything to do: transactions are left (or the transactions folder is a
// link that leads out, or no folder), moves into quarantine wait to be named, or a runtime record's temporary file lies
// in the runtime folder. Reads a few entries; a transactions folder that cannot be listed is
// CoreError::Io at it.
Result<bool> recovery_is_due(const platform::OpenFolder& root) {
  if (has_unreported_quarantine_moves(root)) return true;
  const auto runtime_entries = platform::list_folder(root / runtime_folder());
  if (!runtime_entries) return false;
  for (const platform::FolderEntry& entry : *runtime_entries) {
    if (entry.is_regular_file && platform::is_random_temporary_name(entry.name, platform::kTemporaryFilePrefix))
      return true;
  }
  const platform::Location transactions = root / transactions_folder();
  // A link that leads out of the project or nowhere, or anything but a folder, is for recovery to set aside.
  const auto followed = platform::status_through_door(transactions, true);
  if (!followed) return platform::status_through_door(transactions, false).has_value();
  if (!S_ISDIR(followed->st_mode)) return true;
  const auto entries = platform::list_folder(transactions);
  if (!entries) return std::unexpected(CoreError::io(transactions.shown_string(), entries.error()));
  return !entries->empty();
}

// The exclusive lock, taken as an operation of the program itself (owner origin "core", command
// "repair"); none when someone else holds it, CoreError::Io at the lock file for any other failure.
Result<std::optional<OperationLock>> hold_lock_if_idle(const platform::OpenFolder& root) {
  platform::FileLock file = TARVIX_TRY(open_operation_lock_file(root));
  if (const auto lock_error = file.try_lock(platform::LockMode::exclusive)) {
    if (platform::is_lock_held_elsewhere(lock_error)) return std::nullopt;
    return std::unexpected(CoreError::io((root / runtime_folder() / kOperationLockName).shown_string(), lock_error));
  }
  LockOwner owner;
  owner.operation_id = new_operation_id(root, ProjectCommand::repair);
  owner.origin = EventOrigin::core;
  owner.command = ProjectCommand::repair;
  owner.process_id = current_process_id();
  owner.started_unix_millis = unix_millis_now();
  return TARVIX_TRY(hold_operation_lock(root, std::move(file), owner));
}

}  // namespace

Result<RuntimeStatus> read_runtime_status(const platform::OpenFolder& root, std::size_t max_events) {
  RuntimeStatus status;
  const platform::Location runtime = root / runtime_folder();
  if (!platform::status_through_door(runtime, true)) return status;
  if (auto active = read_event_record(runtime / kActiveRecordName)) {
    if (!is_terminal_state(active->state) && operation_lock_is_held(runtime)) status.active_event = std::move(active);
  }
  status.last_operation_event = read_event_record(runtime / kLastOperationRecordName);
  status.recent_events = read_recent_events(runtime / kEventLogName, max_events);
  return status;
}

Result<ExportReadLock> acquire_export_read_lock(const platform::OpenFolder& root) {
  platform::FileLock file = TARVIX_TRY(open_operation_lock_file(root));
  if (file.try_lock(platform::LockMode::shared)) {
    return std::unexpected(CoreError::invalid_configuration("wait for the active project operation before exporting"));
  }
  return ExportReadLock(std::move(file));
}

Result<RecoveryReport> recover_abandoned_transactions_if_idle(const platform::OpenFolder& root) {
  RecoveryReport report;
  TARVIX_TRY(recover_abandoned_transactions_if_idle(root, report));
  return report;
}

Result<void> recover_abandoned_transactions_if_idle(const platform::OpenFolder& root, RecoveryReport& report,
                                                    const RecoveryNotice& notice) {
  if (!TARVIX_TRY(recovery_is_due(root))) return {};
  const std::optional<OperationLock> lock = TARVIX_TRY(hold_lock_if_idle(root));
  // A running operation recovers for itself when it starts.
  if (!lock) return {};
  Result<void> recovered = recover_abandoned_transactions(root, report);
  // Named while the lock is held, and only then forgotten: a process killed before naming them leaves
  // the moves for the next recovery.
  if (notice && notice(report)) acknowledge_recovery_report(root, report);
  return recovered;
}

void settle_what_the_user_saw_if_idle(const platform::OpenFolder& root, const AwaitingTheUser& seen) {
  if (seen.empty()) return;
  const auto lock = hold_lock_if_idle(root);
  if (!lock || !*lock) return;
  acknowledge_quarantine_moves(root, seen.places);
  for (const auto& work : seen.once_seen) work();
}

}  // namespace tarvix::project
