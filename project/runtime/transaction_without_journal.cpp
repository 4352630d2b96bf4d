// The rollback of a transaction without a change journal: one of that form recorded no change before
// making it, only the baseline (every project file, backed up as the operation began) and, unflushed, the
// paths its atomic writes landed at. Such a transaction can only be undone whole: every project file is
// brought back to the baseline, and a file that is not the baseline's and that the journal of writes does
// not name is moved into quarantine, never overwritten. Transactions with a change journal
// (version 1 or 2) are undone from it instead (transaction_rollback.cpp).
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/transaction_mounts.hpp"
#include "project/runtime/transaction_paths.hpp"
#include "project/runtime/transaction_quarantine_plan.hpp"
#include "project/runtime/transaction_restore.hpp"
#include "project/runtime/transaction_rollbacks.hpp"

namespace tarvix::project::transaction_parts {

namespace {

// Checks everything a rollback relies on before it changes anything, and gives the baseline files whose
// backup cannot be put back.
Result<std::vector<UnusableBackup>> check_rollback(const platform::OpenFolder& root,
                                                   const platform::Location& transaction_dir,
                                                   const TransactionManifest& manifest) {
  if (auto unsafe = unsafe_manifest_path(manifest)) return std::unexpected(CoreError::invalid_configuration(*unsafe));
  const auto transaction = platform::open_folder_through_door(transaction_dir, false);
  if (!transaction) return std::unexpected(CoreError::io(shown_in_message(transaction_dir), transaction.error()));
  std::vector<UnusableBackup> unusable;
  for (const std::string& relative : manifest.baseline_files) {
    TARVIX_TRY(check_path_has_no_link(root / "", relative));
    if (auto backup = TARVIX_TRY(unusable_backup(root, *transaction, transaction_dir, relative))) unusable.push_back(std::move(*backup));
  }
  return unusable;
}

// Whether the baseline file at `relative` is now another file than its backup. A copied backup keeps
// the file's size and modification time, so a file with both unchanged is taken for the baseline's.
// Whether the operation or another hand made the change nothing tells: that form's journal of writes
// was not flushed, and names what its operation meant to write, not who wrote last.
bool differs_from_baseline(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                           const std::string& relative) {
  const auto now = platform::status_through_door(root / relative, false);
  const auto backup = platform::status_through_door(transaction_dir / "backup" / relative, false);
  if (!now || !backup || !S_ISREG(now->st_mode)) return false;
  if (platform::identity_of(*now) == platform::identity_of(*backup)) return false;
  return now->st_size != backup->st_size || now->st_mtim.tv_sec != backup->st_mtim.tv_sec ||
         now->st_mtim.tv_nsec != backup->st_mtim.tv_nsec;
}

// Moves every file that is not the baseline's (one the operation or another hand created, a baseline
// file changed by either) out of the project, so that a change of the user's is kept beside the restored
// file, never overwritten, each into the transaction's quarantine folder under its relative path, and the backup
// entries no restore may read into "<id>.backup", after recording every move in the quarantine's lists.
// The baseline files whose backup cannot be put back stay where they are, and are named in `report`.
// Nothing below a mount point is looked at.
Result<void> quarantine_unowned_files(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                      const TransactionManifest& manifest, const std::vector<UnusableBackup>& unusable,
                                      RollbackReport& report) {
  PlannedMoves plan = TARVIX_TRY(begin_planned_moves(root, transaction_dir, report));
  report.undecided = true;
  const std::vector<std::string> keys = baseline_keys(manifest);
  std::set<std::string> unrestorable;
  for (const UnusableBackup& backup : unusable) unrestorable.insert(platform::path_components_key(backup.relative));
  for (const std::string& relative : TARVIX_TRY(snapshot_project_files(root))) {
    if (is_baseline_path(keys, relative) && (unrestorable.contains(platform::path_components_key(relative)) ||
                                             !differs_from_baseline(root, transaction_dir, relative)))
      continue;
    TARVIX_TRY(plan_project_file_move(root, relative, plan));
  }
  TARVIX_TRY(plan_backup_set_asides(root, transaction_dir, unusable, plan));
  return make_planned_moves(root, transaction_dir, plan, unusable, report);
}

}  // namespace

Result<void> roll_back_transaction_without_journal(const platform::OpenFolder& root,
                                                   const platform::Location& transaction_dir,
                                                   const TransactionManifest& manifest, RollbackReport& report) {
  const std::vector<UnusableBackup> unusable = TARVIX_TRY(check_rollback(root, transaction_dir, manifest));
  TARVIX_TRY(quarantine_unowned_files(root, transaction_dir, manifest, unusable, report));
  std::set<std::string> unrestorable;
  for (const UnusableBackup& backup : unusable) unrestorable.insert(backup.relative);
  std::vector<std::string> restored;
  for (const std::string& relative : manifest.baseline_files)
    if (!unrestorable.contains(relative) && !lies_below_mount(root, relative)) restored.push_back(relative);
  return restore_and_finalize(root, transaction_dir, restored);
}

}  // namespace tarvix::project::transaction_parts
