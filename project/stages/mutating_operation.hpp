// The executor of every mutating project command except creation: one locked, transactional
// operation from the checks of its options to the outcome the user is shown.
//   1. refuse a thread count of 0; load and validate the project file; compute revision and id;
//   2. start the operation (lock, owner record, emptied log, starting event);
//   3. roll back abandoned transactions (a warning message when there were any, and one per
//      transaction naming what was moved into quarantine);
//   4. refuse a reviewed draft whose revision has moved (failed event);
//   5. open the operation's transaction, unless the command opens one per stage itself;
//   6. run the command body; on failure roll back first (then rewrite the records the body kept for
//      after a rollback, best effort), then emit the failed or cancelled event;
//      on success commit (a failing commit is rolled back and emits the failed event too), publish
//      the exports the body left for after the commit (a failing one emits the failed event with the
//      project committed), then emit the completed event;
//   7. build the status snapshot and the outcome with the lock still held; release the lock.
// A move into quarantine that a warning names counts as named only once the sink says the warning
// reached the user, while the lock is held (the failed event writes a failed operation's warnings);
// otherwise the outcome hands it on, for the caller to acknowledge once it has written the messages.
// Failures before the lock leave nothing behind. A failure after the commit (the revision after, the
// completed event, the snapshot) returns its error with the project committed, and the sink is handed
// a failed-state warning, change_kept_note(), first.
// Thread-safety: runs on the calling thread; the body may run worker threads that emit through the
// context. Across processes the operation lock lets one operation at a time work on a project.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/read_model/project_snapshot.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/runtime/operation_event.hpp"
#include "project/runtime/operation_lock.hpp"
#include "project/runtime/transaction.hpp"

namespace tarvix::project {

// What waits for an outcome's messages to reach the user (moves into quarantine they name, work to do
// then): whoever writes the messages then settles it (settle_what_the_user_saw_if_idle); until then
// later commands name the moves again.
struct UnseenNotes {
  std::optional<platform::OpenFolder> root;
  AwaitingTheUser awaiting;
};

// What a successful operation reports. The state is always completed: a failed or cancelled
// operation returns its error instead.
struct OperationOutcome {
  std::string operation_id;
  ProjectCommand command = ProjectCommand::create;
  OperationState state = OperationState::completed;
  std::string revision_before;  // after the recovery of abandoned transactions, before the body
  std::string revision_after;   // after the commit
  std::vector<OperationMessage> messages;  // the operation's recorded messages in emission order
  std::vector<std::filesystem::path> published;  // the exports published after the commit
  ProjectSnapshot snapshot;
  UnseenNotes unseen_notes;
};

// The body of one mutating command, run inside the open operation and, unless the command is
// run_possible, inside the operation's transaction. It emits through the context, checks for
// cancellation at safe boundaries and ends with CoreError::Cancelled when cancelled. The force flag is
// the options' own. Called at most once; it must not keep a share of the context past its return,
// since the lock is released when the last share goes.
using CommandBody = std::move_only_function<Result<void>(
    const platform::OpenFolder& root, const OperationOptions& options, const std::shared_ptr<OperationContext>& context)>;

// An export a body publishes only once its changes are committed (the Z audit, the score's JSON), so
// that no export stands at its destination for a change that was rolled back. It runs with the lock
// still held and gives the paths it published; its error says that the changes were kept, and what
// became of each of its files.
using CommittedExport = std::move_only_function<Result<std::vector<std::filesystem::path>>(
    const std::shared_ptr<OperationContext>& context)>;
// What the body leaves for after the commit, published in the order left.
using CommittedExports = std::shared_ptr<std::vector<CommittedExport>>;

// The stage evaluations a body made, without rehashing, after its last change to the project's
// records, when it made any: the outcome's snapshot is built on them rather than on a new evaluation.
using SettledEvaluations = std::shared_ptr<std::optional<std::vector<StageEvaluation>>>;

// The line that tells the user a failing command's change stands: it was committed before the failure
// (a runtime record or the report that could not be written), and the exports `published` after the
// commit stand where they were published.
std::string change_kept_note(const std::vector<std::filesystem::path>& published = {});

// Runs `body` as the operation `command` on the resolved project (see the header comment). The
// number of transactions restored while resolving reaches the outcome's snapshot as its recovery note.
// `command` names the operation in its id, owner record and events; create is refused (creation runs
// its own protocol).
Result<OperationOutcome> run_mutating_operation(const ResolvedProject& project, ProjectCommand command,
                                                CommandBody body, OperationOptions options,
                                                SettledEvaluations settled = nullptr,
                                                CommittedExports after_commit = nullptr);

// Runs after the operation's transaction was rolled back, with the lock still held.
using AfterRollback = std::move_only_function<void()>;

// The protocol from the revision on (start, recovery, draft check, transaction, body, commit, outcome),
// without the checks of the options and the project file: the executor's steps after those checks, and
// project creation's after its own. `after_rollback`, when given, runs after a successful rollback of a
// failed body or commit, before the failed event.
Result<OperationOutcome> run_operation_protocol(const ResolvedProject& project, ProjectCommand command,
                                                CommandBody body, const OperationOptions& options,
                                                AfterRollback after_rollback = nullptr,
                                                SettledEvaluations settled = nullptr,
                                                CommittedExports after_commit = nullptr);

// Rolls an uncommitted transaction back before the operation's terminal event and tells the user: a
// warning naming the files moved into quarantine, with the folder and their total size, or, when the
// rollback fails, a warning with its error (the transaction then stays for the next recovery).
// Returns whether the rollback succeeded.
bool roll_back_and_report(OperationContext& context, OperationTransaction transaction);

// The outcome of a finished operation: its id, its recorded messages (copied under the state lock),
// the given command, revisions and snapshot, state completed. Cannot fail.
OperationOutcome build_operation_outcome(const OperationContext& context, ProjectCommand command,
                                         std::string revision_before, std::string revision_after,
                                         ProjectSnapshot snapshot);

}  // namespace tarvix::project
