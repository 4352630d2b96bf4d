// A publication's backup folder (".tarvix-export-backup-" and six letters or digits, beside the
// destination), which holds the earlier export while the staged folder takes its place: its records,
// and the judging and settling of what a killed publication left.
// The backup folder records, before the earlier export is moved into it, the destination's name and
// the staging folder's ("destination", holding "{destination}/{staging folder}"), and renames that
// record to "published" once the staged folder took the destination's place; its removal takes the
// records last. So whatever a killed publication leaves tells its own story: a backup holding the
// earlier export whose staging folder still exists while the destination is missing was cut short
// between the two renames (the earlier export is put back); one whose staging folder is gone, or that
// is marked, or whose destination holds a complete newer export of the same files, is garbage (removed,
// never restored), unless a message called its earlier export preserved ("preserved"): such a backup
// is put back to a missing destination and otherwise kept.
// Another publication's backup is judged, restored or removed only under the hold of its parent
// folder, taken without waiting, so a live backup is never taken.
// A publication outside the project writes its mark into its backup folder before anything else: such
// a backup is removed entry by entry, never recursively, and what the publication did not write stays
// with it. A publication's record settles only the backups that carry its own mark.
// Thread-safety: stateless; the holds above are the only locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/files.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// Inside a backup folder: the earlier export.
inline constexpr std::string_view kPreviousFolder = "previous";

// ---- Records ------------------------------------------------------------------------------------

// Written before the earlier export is moved into the backup folder, so a backup that holds
// "previous" always says where it came from. Without `staged` (after a failed restoration) the record
// no longer lets the staging folder's absence mark the backup as garbage.
Result<void> write_backup_record(const platform::Location& backup, const platform::Location& destination,
                                 const std::optional<platform::Location>& staged,
                                 platform::ExistingTarget existing);
// Records, durably, that a message called the backup's earlier export preserved: every later judge
// then keeps the backup until its earlier export is put back. A failure is ignored.
void mark_backup_preserved(const platform::Location& backup);
// Marks the publication complete, durably, before anything of its backup is removed. When the mark,
// or its flush, fails the backup still tells the same: its staging folder is gone.
void mark_publication_complete(const platform::Location& backup);
// Removes a backup that holds nothing to restore, its records last and its mark after them, so that
// whatever is left when this is cut short is still known as garbage. Links inside are removed, never
// followed. A marked backup loses only its records and, in "previous", the files `names`
// (remove_own_entries). True when it is gone whole.
bool remove_spent_backup(const platform::Location& backup, std::span<const std::string> names = {});

// ---- Judging ------------------------------------------------------------------------------------

struct BackupRecord {
  std::string destination;            // the destination's final name
  std::optional<std::string> staged;  // the staging folder's final name, when recorded
  bool published = false;
  bool preserved = false;  // a message called the earlier export preserved
  bool restored = false;   // its earlier export was being put back, or was put back and not yet said
};

enum class BackupFate : std::uint8_t {
  restore,  // cut short between the renames: the earlier export goes back to the missing destination
  garbage,  // nothing in it will ever be restored
  keep,     // the destination is taken by something else than a complete newer export
};

BackupFate judge_backup(const platform::Location& backup, const std::optional<BackupRecord>& record);

struct FoundBackup {
  platform::Location folder;
  std::optional<BackupRecord> record;
  std::tuple<std::int64_t, std::int64_t, std::string> age;  // record time (s, ns), then name: newest first
  std::optional<std::string> mark;  // the token of the publication outside the project that made it
};

// A publication outside the project as its record tells it: the token it marked its folders with and
// the names of the files it exports.
struct OwnPublication {
  std::string token;
  std::vector<std::string> file_names;
};

// The backup folders in `parent`, newest record first.
std::vector<FoundBackup> backups_in(const platform::Location& parent);

// Whether `folder` is a backup folder the settling below would act on (restore or remove), judged
// without the hold.
bool is_unsettled_export_backup(const platform::Location& folder);
// Whether a backup folder beside the staging folder `staging` still needs it: a publication whose
// destination is taken by something else than a complete newer export, which could still be completed.
bool is_claimed_staging_folder(const platform::Location& staging);
// Whether a backup folder beside `destination` may still hold something of the publication marked
// `token`: one carrying that mark, whatever records it lost, or an empty one (the removal of a mark
// leaves it right before the folder's rmdir). Until none is left, the publication's record stays, so
// that a kill at any point of a removal leaves the record or the mark, and either proves it ours.
bool has_own_backup_of(const platform::Location& destination, const std::string& token);
// Whether `backup` holds nothing but what a publication wrote: its records, its mark, temporary files
// of atomic writes and, in "previous", the files `names`.
bool holds_only_publication_entries(const platform::Location& backup, std::span<const std::string> names);

// ---- Settling -----------------------------------------------------------------------------------

// Under the hold of the destination's parent folder, taken without waiting (nothing is done while a
// publication there is alive): settles the backup folders beside `destination` that a killed
// publication of it left, newest first. The earlier export of one cut short between its renames goes
// back to the missing destination ("restored the previous export from {previous} to {destination}
// after an interrupted publication") and its staging folder goes; garbage backups go; each removal is
// named with leftover_removed_warning; the warnings are added to `warnings` as each step is done. A
// restore that fails is CoreError::Io at the destination and ends the settling; so does one whose
// folder cannot be flushed (CoreError::Io at that folder), whose earlier export stays put back: its
// warning is added and its backup, record and staging folder stay, so that the next command says it
// again. Failures to remove are ignored, and a folder not removed whole is not named.
// A restore is recorded in its backup ("restored") before it is made, and the emptied backup keeps the
// record until the restore is said: a restore an earlier command made and never said is said here.
// With `told`, the emptied backups of the restores said are added to it and stay until the caller, once
// its warnings reached the user, forgets them (forget_told_restores); without, they go at once.
// With `own`, only the backups carrying its mark (or empty ones) are settled, and only what it wrote is
// removed.
Result<void> settle_export_backups(const platform::Location& destination, std::vector<std::string>& warnings,
                                   std::vector<platform::Location>* told = nullptr,
                                   const OwnPublication* own = nullptr);
// The same for every backup folder in `parent`, whatever its destination (`big repair`).
Result<void> settle_export_backups_in(const platform::Location& parent, std::vector<std::string>& warnings,
                                      std::vector<platform::Location>* told = nullptr);
// Whether a backup in `parent` (with `own`, one carrying its mark) records a restore an earlier command
// made and never said; judged without the hold.
bool has_unsaid_restore(const platform::Location& parent, const OwnPublication* own = nullptr);
// Under the hold of `parent`, taken without waiting: the warnings of the restores above (as
// settle_export_backups says them, the removal of their staging folders included), their emptied
// backups added to `told`. Nothing else is settled.
void say_unsaid_restores(const platform::Location& parent, std::vector<std::string>& warnings,
                         std::vector<platform::Location>& told, const OwnPublication* own = nullptr);
// Removes the emptied backups of restores whose warnings reached the user, each under the hold of its
// parent folder taken without waiting (a held one stays, and its restore is said again).
void forget_told_restores(std::span<const platform::Location> backups);

}  // namespace tarvix::project
