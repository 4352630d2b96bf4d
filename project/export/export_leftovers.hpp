// What later commands do with what killed exports left: the staging folders, temporary files and
// backup folders their records point to (publication_records). Nothing a killed run left is ever
// deleted, whatever a record claims:
// - outside the project, no later command moves or removes anything, `big repair` included: `big
//   status`, `next`, `check`, `repair` and every export name every entry a record points to (its path,
//   its size, what it holds, and that the user's own `rm -r` removes it), and a publication cut short
//   between its renames with the earlier export preserved and the destination missing, with the `mv`
//   that puts it back;
// - inside the project's own "exports" folder, a command holding the operation lock exclusively (`big
//   repair`, an export, each when it finds the project idle) puts an interrupted publication's earlier
//   export back under the destination's name while nothing is there (RENAME_NOREPLACE, beneath the
//   held folder) and moves each entry left into the quarantine folder, named as recovery names what it
//   moves; where that folder lies on another mount than the project (a share mounted at "exports"),
//   what is left is settled where it lies: the earlier export goes back there, and the rest is named
//   as outside, since no rename reaches the quarantine folder across mounts.
// Every path is named quoted for the shell, its control characters escaped (quote_shell_argument).
// What a version 1 publication left is read the same way: outside, the backup its record's token leads
// to (it recorded none; where several folders hold the token each is named, none acted on); in
// "exports", its backups in exactly that version's form, which it never recorded
// (version1_publication_leftovers says the form). A user's entry of any other form is never taken.
// A record is dropped once nothing it points to is left. A restore is recorded before it is made and
// said by the first command that opens the project after it, even when the repair that made it was
// killed right after.
// Thread-safety: stateless; the operation lock decides which process may move anything.
// Failures: a restore that fails, or whose folder cannot be flushed, is the settling's error (the
// other records are still settled); a move into quarantine that fails is the error too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// What a settling did, for its caller to say and then forget.
struct LeftoverReport {
  std::vector<std::string> warnings;
  // Places in the quarantine folder, named only once the warnings reached the user.
  std::vector<std::string> quarantined;
  // Records whose restore the warnings say, forgotten once they reached the user.
  std::vector<platform::Location> restores_said;
};

// For a caller that holds the operation lock exclusively: settles every recorded publication as above,
// its notes of what is left outside among the warnings.
Result<void> settle_export_leftovers(const platform::OpenFolder& root, LeftoverReport& report);
// For an export before it takes its shared lock, and for `big repair` before its operation begins:
// when any publication is recorded, takes the operation lock exclusively without waiting and settles
// them under it, outside any transaction. While any other process holds the lock nothing is done.
Result<void> settle_export_leftovers_if_idle(const platform::OpenFolder& root, LeftoverReport& report);
// Once the warnings of `report` reached the user: its moves into quarantine count as named, its
// restores as said, and the records that point to nothing any more go.
void forget_said_export_leftovers(const platform::OpenFolder& root, const LeftoverReport& report);

// For every command, once it opened the project: when no other process holds the operation lock, says
// with `say` (which gives whether the warnings reached the user) each restore an interrupted command
// made and never said, and once said forgets it.
void say_unsaid_export_restores_if_idle(const platform::OpenFolder& root,
                                        const std::function<bool(const std::vector<std::string>&)>& say);

// For `big status`, `next` and `check`: one note per entry a record points to, and per publication cut
// short between its renames (outside, with the command that puts the earlier export back); none while another process holds the operation lock (a live export may
// be writing what its record names).
std::vector<std::string> interrupted_export_notes(const platform::OpenFolder& root);

// For an export ending with entries of its own publication left that it could not remove (its
// publication recorded under its staging folder's name `staging`): one note per entry, as
// interrupted_export_notes names it.
std::vector<std::string> own_export_leftover_notes(const platform::OpenFolder& root, const std::string& staging);

}  // namespace tarvix::project
