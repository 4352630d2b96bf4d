/*
 * Moves entries that a rollback must not leave in place into quarantine, in two phases: a plan is
 * built without moving anything, then carried out in one go. All steps share one PlannedMoves,
 * begun first, then filled with project files and after them with backup entries; that order
 * matters because the report tells the two kinds apart by position alone. Its set of promised
 * places keeps two moves of one plan from being given the same target. The size helpers supply the
 * byte counts that are recorded with set-aside backup entries.
 */
#include "project/runtime/transaction_quarantine_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/door_testing.hpp"
#include "platform/folder_tree.hpp"
#include "platform/project_door.hpp"
#include "project/runtime/message_path.hpp"

namespace tarvix::project::transaction_parts {

namespace fs = std::filesystem;

// Moves what `entry` names into its place in the quarantine folder, never onto anything there.
Result<platform::Location> move_into_quarantine(const platform::OpenFolder& root, const QuarantineEntry& entry) {
  const platform::Location source = root / entry.origin;
  const platform::Location target = quarantine_folder(root) / entry.kept;
  if (const auto error = platform::make_folders(target.parent_path()))
    return std::unexpected(CoreError::io(shown_in_message(target.parent_path()), error));
  // RENAME_NOREPLACE makes the check and the move one step: if something took the target after the
  // plan was made, the rename fails and both entries stay as they are.
  if (const auto error = platform::rename_through_door(source, target, RENAME_NOREPLACE))
    return std::unexpected(CoreError::io(shown_in_message(source), error));
  platform::reach_pause_point("quarantine-moved", target.shown_string());
  return target;
}

// The sizes of the regular files below `folder`, links not followed; what cannot be read counts 0.
std::uint64_t regular_file_bytes(const platform::Location& folder) {
  std::uint64_t bytes = 0;
  // The status is that of the entry itself, so a link to a folder counts 0 instead of the size of
  // what it points to.
  const auto own = platform::status_through_door(folder, false);
  if (!own || !S_ISDIR(own->st_mode)) return bytes;
  std::vector<platform::Location> pending{folder};
  while (!pending.empty()) {
    // Taken out by value before the pop, because the loop still needs it after its slot in the
    // vector is gone.
    const platform::Location directory = std::move(pending.back());
    pending.pop_back();
    const auto entries = platform::list_folder(directory);
    if (!entries) continue;
    for (const platform::FolderEntry& entry : *entries) {
      const platform::Location path = directory / entry.name;
      const auto status = platform::status_through_door(path, false);
      if (!status) continue;
      // A link is neither a folder nor a regular file here, so a link back to a parent cannot make
      // the walk endless.
      if (S_ISDIR(status->st_mode)) pending.push_back(path);
      if (S_ISREG(status->st_mode)) bytes += static_cast<std::uint64_t>(status->st_size);
    }
  }
  return bytes;
}

// What a set-aside entry holds: a file's size, the sum of the regular files below a folder, 0 for anything else.
std::uint64_t entry_bytes(const platform::Location& place) {
  const auto status = platform::status_through_door(place, false);
  if (!status) return 0;
  if (S_ISREG(status->st_mode)) return static_cast<std::uint64_t>(status->st_size);
  return regular_file_bytes(place);
}

Result<PlannedMoves> begin_planned_moves(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                         RollbackReport& report) {
  PlannedMoves plan;
  // A link or a file where the transaction's folder would go is passed by, so that the moves can be made.
  plan.folder_name = TARVIX_TRY(quarantine_folder_for(root, transaction_dir.filename().native()));
  report.quarantine_folder = (quarantine_folder(root) / plan.folder_name).shown();
  return plan;
}

Result<void> plan_project_file_move(const platform::OpenFolder& root, const std::string& relative, PlannedMoves& plan) {
  const platform::Location source = root / relative;
  const auto status = platform::status_through_door(source, false);
  // A file that is not there fails the plan rather than being skipped.
  if (!status) return std::unexpected(CoreError::io(shown_in_message(source), status.error()));
  QuarantineEntry entry{false, static_cast<std::uint64_t>(status->st_size), {}, relative};
  entry.kept = TARVIX_TRY(free_quarantine_place(root, plan.folder_name + "/" + relative, plan.planned));
  plan.planned.insert(entry.kept);
  plan.moves.push_back(std::move(entry));
  // Counts every move so far, which is right only while no backup entry has been planned.
  plan.project_files = plan.moves.size();
  return {};
}

Result<void> plan_backup_set_asides(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                    const std::vector<UnusableBackup>& unusable, PlannedMoves& plan) {
  // Where each backup entry set aside goes, below "<id>.backup": a later recovery finds it gone, and ends.
  for (const UnusableBackup& backup : unusable) {
    // Several baseline files can name the same entry, such as a folder above them all; it is moved
    // once and they share that move.
    if (!backup.entry || plan.move_of_entry.contains(*backup.entry)) continue;
    if (!plan.backup_folder) plan.backup_folder = TARVIX_TRY(quarantine_folder_for(root, plan.folder_name + ".backup"));
    const platform::Location source = transaction_dir / *backup.entry;
    QuarantineEntry entry{false, entry_bytes(source), {}, source.path().native()};
    const std::string_view folder = "backup";
    // "backup/src/a.txt" becomes "/src/a.txt", while an entry outside "backup", such as "x",
    // becomes "/x".
    const std::string below = backup.entry->starts_with(folder) ? backup.entry->substr(folder.size()) : "/" + *backup.entry;
    entry.kept = TARVIX_TRY(free_quarantine_place(root, *plan.backup_folder + below, plan.planned));
    plan.planned.insert(entry.kept);
    // The size before the push is the index the new move will get.
    plan.move_of_entry.emplace(*backup.entry, plan.moves.size());
    plan.moves.push_back(std::move(entry));
  }
  return {};
}

Result<void> make_planned_moves(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                const PlannedMoves& plan, const std::vector<UnusableBackup>& unusable,
                                RollbackReport& report) {
  // Recorded before the first move, so an operation killed midway leaves no moved entry unlisted.
  if (!plan.moves.empty()) TARVIX_TRY(record_quarantine_moves(root, plan.moves, &report.notes));
  std::vector<fs::path> moved_to;
  for (const QuarantineEntry& entry : plan.moves)
    moved_to.push_back(TARVIX_TRY(move_into_quarantine(root, entry)).shown());
  for (std::size_t index = 0; index < plan.project_files; ++index) {
    report.quarantined.push_back(moved_to[index]);
    report.quarantined_bytes += plan.moves[index].bytes;
  }
  for (const UnusableBackup& backup : unusable) {
    UnrestoredFile& unrestored = report.unrestored.emplace_back();
    unrestored.file = (root / backup.relative).shown();
    unrestored.backup = (transaction_dir / "backup" / backup.relative).shown();
    unrestored.reason = backup.reason;
    // The lookup throws for an entry without a planned move, so `unusable` must be the list the
    // set-asides were planned from.
    if (backup.entry) unrestored.quarantined = moved_to[plan.move_of_entry.at(*backup.entry)];
    if (backup.set_aside) unrestored.quarantined = (quarantine_folder(root) / *backup.set_aside).shown();
  }
  return {};
}

}  // namespace tarvix::project::transaction_parts
