#include "project/stages/mutating_operation.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/paths.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/runtime/transaction.hpp"

namespace tarvix::project {

namespace {

namespace fs = std::filesystem;

// A warning names at most this many moved files; the rest are counted.
constexpr std::size_t kNamedQuarantinedFiles = 20;

Result<void> report_quarantined_files(OperationContext& context, const std::vector<fs::path>& files) {
  if (files.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < files.size() && i < kNamedQuarantinedFiles; ++i) {
    if (i > 0) names += ", ";
    names += platform::display_path(files[i]);
  }
  if (files.size() > kNamedQuarantinedFiles) {
    names += fmt::format(", and {} more", files.size() - kNamedQuarantinedFiles);
  }
  return emit_operation_message(
      context, EventSeverity::warning,
      fmt::format("moved {} file(s) that are not part of the restored project state into the quarantine folder: {}",
                  files.size(), names));
}

Result<void> recover_before_execution(OperationContext& context) {
  const RecoveryReport recovered = TARVIX_TRY(recover_abandoned_transactions(context.root()));
  if (recovered.rolled_back > 0) {
    TARVIX_TRY(emit_operation_message(
        context, EventSeverity::warning,
        fmt::format("recovered {} abandoned project transaction(s) before execution", recovered.rolled_back)));
  }
  return report_quarantined_files(context, recovered.quarantined);
}

void roll_back_and_fail(OperationContext& context, std::optional<OperationTransaction>& transaction,
                        AfterRollback& after_rollback, const CoreError& error) {
  if (transaction) {
    auto rolled_back = roll_back_operation_transaction(std::move(*transaction));
    transaction.reset();
    // Reports are best effort: the operation's own error is what the caller returns.
    if (rolled_back) {
      (void)report_quarantined_files(context, rolled_back->quarantined);
      if (after_rollback) after_rollback();
      // A record the failure's message sends the user to comes back after the rollback removed it.
      (void)rewrite_kept_records(context);
    } else {
      (void)emit_operation_message(
          context, EventSeverity::warning,
          fmt::format("rolling the project back failed: {}; the next project operation retries the rollback",
                      rolled_back.error().message()));
    }
  }
  (void)fail_operation(context, error);
}

}  // namespace

Result<OperationOutcome> run_operation_protocol(const ResolvedProject& project, ProjectCommand command,
                                                CommandBody body, const OperationOptions& options,
                                                AfterRollback after_rollback) {
  const fs::path& root = project.root;
  const std::string revision_before_start = TARVIX_TRY(compute_project_revision(root));
  std::string project_id = compute_project_id(root);
  std::shared_ptr<OperationContext> context =
      TARVIX_TRY(start_operation(root, std::move(project_id), revision_before_start, command, options));
  // Declared after the context, so that leaving this function settles the transaction before the lock
  // is released.
  std::optional<OperationTransaction> transaction;

  TARVIX_TRY(recover_before_execution(*context));
  const std::string revision_before = TARVIX_TRY(compute_project_revision(root));
  if (options.expected_revision && *options.expected_revision != revision_before) {
    const CoreError draft_moved = CoreError::invalid_configuration(
        fmt::format("draft is based on project revision {}; current revision is {}; review it before applying",
                    *options.expected_revision, revision_before));
    (void)fail_operation(*context, draft_moved);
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

  std::string revision_after = TARVIX_TRY(compute_project_revision(root));
  TARVIX_TRY(complete_operation(*context, revision_after));
  ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot_with_recovery_note(project));
  return build_operation_outcome(*context, command, revision_before, std::move(revision_after), std::move(snapshot));
}

Result<OperationOutcome> run_mutating_operation(const ResolvedProject& project, ProjectCommand command,
                                                CommandBody body, OperationOptions options) {
  if (command == ProjectCommand::create) {
    return std::unexpected(CoreError::internal_invariant("project creation runs an operation of its own"));
  }
  if (options.threads && *options.threads == 0) {
    return std::unexpected(CoreError::invalid_configuration("execution threads must be greater than zero"));
  }
  // Only the check matters here: the body loads the settings it needs itself.
  TARVIX_TRY(load_project_config(project.root));
  return run_operation_protocol(project, command, std::move(body), options);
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
