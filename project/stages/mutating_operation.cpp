#include "project/stages/mutating_operation.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/paths.hpp"
#include "project/export/publication_outcome.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/runtime/transaction.hpp"

namespace tarvix::project {

namespace {

namespace fs = std::filesystem;

// The moves count as named only once the warnings reached the user (acknowledge_moves_the_user_saw).
Result<void> report_quarantined_files(OperationContext& context, const RollbackReport& report) {
  const std::vector<std::string> warnings = rollback_warnings(report);
  if (warnings.empty()) return {};
  for (const std::string& warning : warnings)
    TARVIX_TRY(emit_operation_message(context, EventSeverity::warning, warning));
  await_naming_of_moves(context, quarantine_places(context.root(), report));
  return {};
}

// A recovery that fails still names what it moved before the failure; its error is then returned.
// Whether it changed anything in the project: a transaction rolled back, or a file moved.
Result<bool> recover_before_execution(OperationContext& context) {
  RecoveryReport recovered;
  const Result<void> done = recover_abandoned_transactions(context.root(), recovered);
  if (done && recovered.rolled_back > 0) {
    TARVIX_TRY(emit_operation_message(
        context, EventSeverity::warning,
        fmt::format("recovered {} abandoned project transaction(s) before execution", recovered.rolled_back)));
  }
  for (const std::string& warning : recovery_warnings(recovered)) {
    TARVIX_TRY(emit_operation_message(context, EventSeverity::warning, warning));
  }
  await_naming_of_moves(context, quarantine_places(context.root(), recovered));
  TARVIX_TRY(done);
  return recovered.rolled_back > 0 || !recovered.rollbacks.empty() || !recovered.unopened.empty() ||
         !recovered.set_aside.empty();
}

void roll_back_and_fail(OperationContext& context, std::optional<OperationTransaction>& transaction,
                        AfterRollback& after_rollback, const CoreError& error) {
  if (transaction) {
    const bool rolled_back = roll_back_and_report(context, std::move(*transaction));
    transaction.reset();
    if (rolled_back) {
      if (after_rollback) after_rollback();
      // A record the failure's message sends the user to comes back after the rollback removed it.
      (void)rewrite_kept_records(context);
    }
  }
  (void)fail_operation(context, error);
  // The terminal event is the one that writes a failed operation's warnings.
  acknowledge_moves_the_user_saw(context);
}

// The revision after the body. The run engine writes no record but the manifests of the stages it
// commits, and each commit names the revision after its own manifest: the last one named is the
// revision after the body, and with none named the records are those it began with. After any other
// body the records are hashed again.
Result<std::string> revision_after_body(const platform::OpenFolder& root, ProjectCommand command,
                                        const OperationContext& context, const std::string& at_start,
                                        const std::string& before_body) {
  if (command != ProjectCommand::run_possible) return compute_project_revision(root);
  std::string observed = context.state_snapshot().observed_revision;
  if (observed != at_start) return observed;
  return before_body;
}

// Past the commit the operation's own records may be what cannot be written, so the note goes to the
// user's sink directly, as the failed event a human sink writes its notes on.
void say_change_kept(const OperationContext& context, const OperationOptions& options,
                     const std::vector<fs::path>& published) {
  if (!options.event_sink) return;
  OperationEvent note = context.last_event().value_or(OperationEvent{});
  note.operation_id = context.operation_id();
  note.project_id = context.project_id();
  note.command = context.command();
  note.origin = context.origin();
  ++note.sequence;
  note.phase = "message";
  note.severity = EventSeverity::warning;
  note.state = OperationState::failed;
  note.message = change_kept_note(published);
  options.event_sink->on_operation_event(std::move(note));
}

}  // namespace

std::string change_kept_note(const std::vector<fs::path>& published) {
  std::string note = "the change was kept: it was committed before the failure that follows";
  for (const fs::path& path : published) note += "; " + publication_note(path, AtDestination::new_export);
  return note;
}

bool roll_back_and_report(OperationContext& context, OperationTransaction transaction) {
  RollbackReport moved;
  const auto rolled_back = roll_back_operation_transaction(std::move(transaction), moved);
  // Reports are best effort: the operation's own error is what the caller returns. Files moved before
  // a failure are named too; the next recovery will not find them in the project again.
  (void)report_quarantined_files(context, moved);
  if (rolled_back) return true;
  (void)emit_operation_message(
      context, EventSeverity::warning,
      fmt::format("rolling the project back failed: {}; the next project operation retries the rollback",
                  rolled_back.error().message()));
  return false;
}

Result<OperationOutcome> run_operation_protocol(const ResolvedProject& project, ProjectCommand command,
                                                CommandBody body, const OperationOptions& options,
                                                AfterRollback after_rollback, SettledEvaluations settled,
                                                CommittedExports after_commit) {
  const platform::OpenFolder& root = project.root;
  std::string project_id = compute_project_id(root);
  std::shared_ptr<OperationContext> context = TARVIX_TRY(start_operation(
      root, std::move(project_id), [&root] { return compute_project_revision(root); }, command, options));
  const std::string revision_before_start = context->state_snapshot().observed_revision;
  // Declared after the context, so that leaving this function settles the transaction before the lock
  // is released.
  std::optional<OperationTransaction> transaction;

  // A recovery that left everything as it was leaves the revision as it was too.
  const bool recovery_changed = TARVIX_TRY(recover_before_execution(*context));
  const std::string revision_before =
      recovery_changed ? TARVIX_TRY(compute_project_revision(root)) : revision_before_start;
  if (options.expected_revision && *options.expected_revision != revision_before) {
    const CoreError draft_moved = CoreError::invalid_configuration(
        fmt::format("draft is based on project revision {}; current revision is {}; review it before applying",
                    *options.expected_revision, revision_before));
    (void)fail_operation(*context, draft_moved);
    acknowledge_moves_the_user_saw(*context);
    return std::unexpected(draft_moved);
  }
  if (command != ProjectCommand::run_possible) {
    transaction.emplace(TARVIX_TRY(begin_operation_transaction(root, context->operation_id())));
  }

  if (auto ran = body(root, options, context); !ran) {
    roll_back_and_fail(*context, transaction, after_rollback, ran.error());
    return std::unexpected(ran.error());
  }
  if (transaction) {
    if (auto committed = commit_or_keep_operation_transaction(*transaction); !committed) {
      roll_back_and_fail(*context, transaction, after_rollback, committed.error());
      return std::unexpected(committed.error());
    }
    transaction.reset();
  }
  std::vector<fs::path> published;
  if (after_commit) {
    for (CommittedExport& publish : *after_commit) {
      auto paths = publish(context);
      if (!paths) {
        // The changes were kept whatever ended the publication, a cancellation included: its error
        // says so, and what became of each export.
        (void)fail_operation(*context, paths.error());
        acknowledge_moves_the_user_saw(*context);
        return std::unexpected(paths.error());
      }
      published.insert(published.end(), paths->begin(), paths->end());
    }
  }

  // From here on the change stands: a record or report that cannot be written fails the command, which
  // then says that the change was kept. A run changed the project only if one of its stages committed.
  const bool changed =
      command != ProjectCommand::run_possible || context->state_snapshot().observed_revision != revision_before_start;
  const auto finish = [&]() -> Result<OperationOutcome> {
    std::string revision_after =
        TARVIX_TRY(revision_after_body(root, command, *context, revision_before_start, revision_before));
    TARVIX_TRY(complete_operation(*context, revision_after));
    acknowledge_moves_the_user_saw(*context);
    const std::vector<StageEvaluation>* evaluated = settled && *settled ? &**settled : nullptr;
    ProjectSnapshot snapshot =
        TARVIX_TRY(build_project_snapshot_with_recovery_note(project, evaluated, &revision_after));
    OperationOutcome outcome =
        build_operation_outcome(*context, command, revision_before, std::move(revision_after), std::move(snapshot));
    outcome.unseen_notes = UnseenNotes{root, take_what_awaits_the_user(*context)};
    outcome.published = published;
    return outcome;
  };
  Result<OperationOutcome> outcome = finish();
  if (!outcome && changed) say_change_kept(*context, options, published);
  return outcome;
}

Result<OperationOutcome> run_mutating_operation(const ResolvedProject& project, ProjectCommand command,
                                                CommandBody body, OperationOptions options, SettledEvaluations settled,
                                                CommittedExports after_commit) {
  if (command == ProjectCommand::create) {
    return std::unexpected(CoreError::internal_invariant("project creation runs an operation of its own"));
  }
  if (options.threads && *options.threads == 0) {
    return std::unexpected(CoreError::invalid_configuration("execution threads must be greater than zero"));
  }
  // Only the check matters here: the body loads the settings it needs itself.
  TARVIX_TRY(load_project_config(project.root));
  return run_operation_protocol(project, command, std::move(body), options, nullptr, std::move(settled),
                                std::move(after_commit));
}

OperationOutcome build_operation_outcome(const OperationContext& context, ProjectCommand command,
                                         std::string revision_before, std::string revision_after,
                                         ProjectSnapshot snapshot) {
  OperationOutcome outcome;
  outcome.operation_id = context.operation_id();
  outcome.command = command;
  outcome.state = OperationState::completed;
  outcome.revision_before = std::move(revision_before);
  outcome.revision_after = std::move(revision_after);
  outcome.messages = context.state_snapshot().messages;
  outcome.snapshot = std::move(snapshot);
  return outcome;
}

}  // namespace tarvix::project
