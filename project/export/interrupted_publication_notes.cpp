/*
 * Scans one parent folder for backups whose record still calls for a restore, marks each as
 * preserved and words a note telling the user where the earlier export lies. Both entry points
 * share this scan and differ only in the filter they hand it; neither moves an export back.
 */
#include "project/export/interrupted_publication_notes.hpp"

#include <functional>

#include <fmt/format.h>

#include "platform/open_folder.hpp"
#include "platform/paths.hpp"
#include "project/export/export_backups.hpp"
#include "project/export/publication_folders.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// The notes of interrupted_publication_notes for the backups in `parent` whose destination `wanted`
// accepts.
std::vector<std::string> interrupted_notes(const platform::Location& parent,
                                           const std::function<bool(const FoundBackup&)>& wanted) {
  std::vector<std::string> notes;
  // Kept until the function returns, so that judging and marking a backup happen under the same
  // hold.
  const auto hold = lock_folder(parent, false);
  // A failed hold gives an empty list, which the caller cannot tell from finding nothing
  // interrupted.
  if (!hold) return notes;
  for (const FoundBackup& backup : backups_in(parent)) {
    // The record is tested first because the filter may read through it unchecked.
    if (!backup.record || !wanted(backup)) continue;
    if (judge_backup(backup.folder, backup.record) != BackupFate::restore) continue;
    // The note calls it preserved: from now on no judge may take it for garbage.
    mark_backup_preserved(backup.folder);
    notes.push_back(fmt::format(
        "the publication of {} was interrupted: the previous export is preserved in {}; run `tarvix big "
        "repair` on this project to put it back",
        platform::display_path((parent / backup.record->destination).shown()),
        platform::display_path((backup.folder / kPreviousFolder).shown())));
  }
  return notes;
}

}  // namespace

std::vector<std::string> interrupted_publication_notes(const platform::Location& parent) {
  return interrupted_notes(parent, [](const FoundBackup&) { return true; });
}

std::vector<std::string> interrupted_publication_notes_of(const platform::Location& destination,
                                                          const std::optional<std::string>& mark) {
  const std::string name = destination.filename().native();
  return interrupted_notes(parent_folder(destination), [&](const FoundBackup& backup) {
    // Without `mark` the name alone decides: for "exports/site", a record whose destination is
    // "site".
    return backup.record->destination == name && (!mark || backup.mark == mark);
  });
}

}  // namespace tarvix::project
