// Services for processes that do not run a mutation themselves: what the runtime folder says about
// operations (a running one only counts while someone holds the operation lock), the shared lock an
// export holds for its whole run, and the recovery of abandoned transactions while nobody holds the
// lock.
// Thread-safety: stateless; each call opens its own descriptors. An ExportReadLock belongs to one
// owner.
// Failures: the status has none (whatever cannot be read counts as absent); the export lock and the
// idle recovery fail with CoreError values and leave the project untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/file_lock.hpp"
#include "platform/open_folder.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/runtime/operation_event.hpp"
#include "project/runtime/transaction.hpp"

namespace tarvix::project {

struct RuntimeStatus {
  std::optional<OperationEvent> active_event;          // a running operation's latest event
  std::optional<OperationEvent> last_operation_event;  // the last finished operation's final event
  std::vector<OperationEvent> recent_events;           // the log's readable lines, the last max_events
};

// Never fails and never creates anything. The lock is probed with a shared, non-waiting lock on a
// read-only descriptor, so a project the user cannot write still shows its status. The log is read
// from a bounded tail; blank, malformed and cut lines are skipped, and a log that is not UTF-8 gives
// no events.
Result<RuntimeStatus> read_runtime_status(const platform::OpenFolder& root, std::size_t max_events);

// A shared lock on "operation.lock" for the length of an export: exports coexist, mutations are kept
// out. Dropping it releases the lock.
class ExportReadLock {
 public:
  explicit ExportReadLock(platform::FileLock file) : file_(std::move(file)) {}

 private:
  platform::FileLock file_;
};

// Creates the runtime folder and the lock file when missing (CoreError::Io at either); a held
// exclusive lock fails with "wait for the active project operation before exporting".
Result<ExportReadLock> acquire_export_read_lock(const platform::OpenFolder& root);

// Told, while the recovery's lock is still held, what the recovery did (also when it failed part way);
// gives whether its warnings were written, for only a written warning names a move.
using RecoveryNotice = std::function<bool(const RecoveryReport&)>;

// When transactions are left, moves into quarantine wait to be named or a runtime record's temporary
// file lies in the runtime folder, and nobody holds the lock: takes it as an operation of the program
// itself (owner origin "core", command "repair"), recovers, and releases it; emits no events. A held
// lock gives 0 rolled back; any other lock failure is CoreError::Io at the lock file.
Result<RecoveryReport> recover_abandoned_transactions_if_idle(const platform::OpenFolder& root);
// The same, filling `report` as it goes, so that a recovery that fails can still name what it moved.
// With `notice`, the report is told to it before the lock is released, and its moves into quarantine
// then count as named when the notice wrote them; otherwise later recoveries name them again.
Result<void> recover_abandoned_transactions_if_idle(const platform::OpenFolder& root, RecoveryReport& report,
                                                    const RecoveryNotice& notice = {});

// Once a command wrote the notes of an operation that released its lock: takes the lock again as the
// program itself (as above), forgets that the moves into quarantine they name wait to be named, and does
// the work that waited for them. A held lock, or any failure, leaves the moves for a later command to
// name again and the work undone.
void settle_what_the_user_saw_if_idle(const platform::OpenFolder& root, const AwaitingTheUser& seen);

}  // namespace tarvix::project
