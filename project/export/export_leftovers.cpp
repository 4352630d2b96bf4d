#include "project/export/export_leftovers.hpp"

#include <sys/stat.h>

#include <linux/fs.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/folder_tree.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/export/earlier_build_leftovers.hpp"
#include "project/export/publication_folders.hpp"
#include "project/export/publication_records.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/command_lines.hpp"
#include "project/runtime/operation_lock.hpp"
#include "project/runtime/quarantine.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/transaction.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// How many entries of a leftover a note lists by name, and looks at in all.
constexpr std::size_t kNamedEntries = 8;
constexpr std::size_t kLookedAtEntries = 100'000;

// The folder a record's names lie in, held; none when it cannot be opened.
struct RecordedPlace {
  std::optional<platform::OpenFolder> parent;
  std::optional<fs::path> inside;  // the destination relative to the project root, in its "exports"
  fs::path project;                // the project root, for the commands a note prints
  bool gone = false;               // the folder is missing: nothing the record names is left
  // In the exports folder but on another mount than the project (a share mounted there): what is left
  // there is settled where it lies, since no rename reaches the quarantine folder across mounts.
  bool elsewhere = false;
  // An earlier build's record: every backup beside the destination that holds its token, when more
  // than one does. A mark can be copied, so none of them is taken for the program's own.
  std::vector<std::string> marked;
};

// Whether `folder` lies on the mount the project's own folders (the quarantine folder among them) lie
// on; a mount that cannot be told counts as the project's, as it did before mounts were looked at.
bool on_the_projects_mount(const platform::OpenFolder& root, const platform::OpenFolder& folder) {
  const auto own = platform::mount_of(platform::Location(root));
  const auto there = platform::mount_of(platform::Location(folder));
  return !own || !there || *own == *there;
}

RecordedPlace folder_of(const platform::OpenFolder& root, const RecordedPublication& publication) {
  RecordedPlace place;
  place.project = root.path();
  place.inside = project_exports_path(root, publication.destination);
  auto opened = place.inside
                    ? platform::open_folder_through_door(root / place.inside->parent_path(), false)
                    : platform::OpenFolder::open_following_no_link(publication.destination.parent_path());
  if (opened) {
    place.parent = *std::move(opened);
    place.elsewhere = place.inside && !on_the_projects_mount(root, *place.parent);
  } else {
    place.gone = opened.error() == std::errc::no_such_file_or_directory;
  }
  return place;
}

// A path as every message here names it: quoted for the shell, control characters and bytes that are
// not UTF-8 escaped, so that a printed command names the real entry.
std::string shown(const fs::path& path) { return quote_shell_argument(path.native()); }
std::string shown(const platform::Location& place) { return shown(place.shown()); }

// The command that settles what a publication left in the project's exports folder, naming the
// project as it now lies.
std::string repair_command(const RecordedPlace& place) { return "tarvix big repair " + shown(place.project); }

// The publication's folder, held, and the backup an earlier build left there unrecorded.
RecordedPlace place_of(const platform::OpenFolder& root, RecordedPublication& publication) {
  RecordedPlace place = folder_of(root, publication);
  if (place.parent) place.marked = find_earlier_backup(*place.parent, publication);
  return place;
}

platform::Location destination_of(const RecordedPlace& place, const RecordedPublication& publication) {
  return *place.parent / publication.destination.filename();
}

std::optional<platform::Location> previous_of(const RecordedPlace& place, const RecordedPublication& publication) {
  if (!publication.backup) return std::nullopt;
  return *place.parent / *publication.backup / std::string(kPreviousFolder);
}

// Cut short between its renames: the earlier export waits in the backup while nothing is at the
// destination, and the staging folder is still there. Only the publishing rename takes the staging
// folder's name away while the earlier export lies in the backup: once it is gone, the backup is what
// a published export left, and a destination missing since is the user's doing, never filled again.
// Inside the project an empty folder at the destination counts as nothing: a rollback that took a
// restore back leaves one.
bool is_vacant(const RecordedPlace& place, const platform::Location& destination) {
  if (!something_at(destination)) return true;
  if (!place.inside || !is_real_folder(destination)) return false;
  const auto entries = platform::list_folder(destination);
  return entries && entries->empty();
}

// Or the run failed before its publishing rename and could not put the earlier export back: its
// staging folder is gone, the record says it.
bool is_interrupted(const RecordedPlace& place, const RecordedPublication& publication) {
  const auto previous = previous_of(place, publication);
  return previous && is_real_folder(*previous) && is_vacant(place, destination_of(place, publication)) &&
         (publication.unpublished || is_real_folder(*place.parent / publication.staging));
}

// A restore recorded and made, not yet said.
bool is_unsaid_restore(const RecordedPlace& place, const RecordedPublication& publication) {
  const auto previous = previous_of(place, publication);
  return publication.restored && previous && !something_at(*previous) &&
         something_at(destination_of(place, publication));
}

std::vector<std::string> left_names(const RecordedPlace& place, const RecordedPublication& publication) {
  std::vector<std::string> left;
  for (const std::string& name : publication.own_names())
    if (something_at(*place.parent / name)) left.push_back(name);
  return left;
}

// Its size (the sum of the regular files' sizes, two levels deep) and the names it holds, a folder's
// entries with theirs.
std::string describe(const platform::Location& entry) {
  const auto status = own_status(entry);
  if (!status) return "it cannot be read";
  if (!S_ISDIR(status->st_mode)) return fmt::format("{} bytes", status->st_size);
  std::uint64_t bytes = 0;
  std::size_t looked_at = 0;
  std::vector<std::string> names;
  const auto visit = [&](const platform::Location& folder, const std::string& prefix, auto& self, int depth) -> void {
    const auto entries = platform::list_folder(folder);
    if (!entries) return;
    for (const platform::FolderEntry& inner : *entries) {
      if (++looked_at > kLookedAtEntries) return;
      names.push_back(prefix + inner.name + (inner.is_folder ? "/" : ""));
      if (inner.is_regular_file) {
        if (const auto file = own_status(folder / inner.name)) bytes += static_cast<std::uint64_t>(file->st_size);
      } else if (inner.is_folder && depth > 0) {
        self(folder / inner.name, prefix + inner.name + "/", self, depth - 1);
      }
    }
  };
  visit(entry, "", visit, 1);
  std::ranges::sort(names);
  if (names.empty()) return "0 bytes, empty";
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < kNamedEntries; ++i)
    listed += (i ? ", " : "") + platform::printed_path(names[i]);
  if (names.size() > kNamedEntries) listed += fmt::format(" and {} more", names.size() - kNamedEntries);
  return fmt::format("{} bytes, holding {}", bytes, listed);
}

std::string leftover_note(const RecordedPlace& place, const RecordedPublication& publication, const std::string& name) {
  const platform::Location entry = *place.parent / name;
  const std::string path = shown(entry);
  const std::string start = fmt::format("an export to {} was interrupted and left {} ({})",
                                        shown(publication.destination), path, describe(entry));
  if (place.inside && !place.elsewhere)
    return start + "; `" + repair_command(place) + "` moves it into the project's quarantine folder";
  if (place.inside)
    return start + fmt::format(
                       "; it lies on another mount than the project, so tarvix moves it nowhere and removes nothing: "
                       "your own `rm -r {}` removes it",
                       path);
  return start + fmt::format("; tarvix removes nothing outside the project: your own `rm -r {}` removes it", path);
}

std::string interrupted_note(const RecordedPlace& place, const RecordedPublication& publication) {
  const std::string start = fmt::format("the publication of {} was interrupted: the previous export is preserved in {}",
                                        shown(publication.destination), shown(*previous_of(place, publication)));
  if (place.inside) return start + "; run `" + repair_command(place) + "` to put it back";
  return start + fmt::format("; tarvix moves nothing outside the project: your own `mv {} {}` puts it back",
                             shown(*previous_of(place, publication)), shown(publication.destination));
}

// A backup of an earlier build's record that another folder beside it could have been copied from.
std::string marked_note(const RecordedPlace& place, const RecordedPublication& publication, const std::string& name) {
  const platform::Location entry = *place.parent / name;
  return fmt::format(
      "an export to {} by an earlier tarvix was interrupted, and {} folders beside it hold its mark, which a copy "
      "keeps: {} ({}) may hold the previous export; tarvix cannot tell its own from a copy and changes none of "
      "them: your own `mv {} {}` puts its previous export back, your own `rm -r {}` removes it",
      shown(publication.destination), place.marked.size(), shown(entry), describe(entry),
      shown(entry / std::string(kPreviousFolder)), shown(publication.destination), shown(entry));
}

std::string restored_warning(const RecordedPlace& place, const RecordedPublication& publication) {
  return fmt::format("restored the previous export from {} to {} after an interrupted publication",
                     shown(*previous_of(place, publication)), shown(publication.destination));
}

// Puts the earlier export back under the destination's name, never onto anything, beneath the held
// folders; recorded first, so that the first command after a kill says it.
Result<void> restore_earlier_export(RecordedPublication publication, const RecordedPlace& place,
                                    LeftoverReport& report) {
  publication.restored = true;
  // Without the record the restore is still made, and said by this command only.
  (void)rewrite_publication_record(publication);
  const platform::Location destination = destination_of(place, publication);
  // An empty folder goes with rmdir, never a recursive removal: a file dropped in meanwhile keeps it.
  if (place.inside && is_real_folder(destination)) (void)platform::remove_folder_through_door(destination);
  const auto backup = place.parent->open_subfolder_following_no_link(*publication.backup);
  if (!backup) return std::unexpected(CoreError::io((*place.parent / *publication.backup).shown_string(), backup.error()));
  if (const std::error_code error =
          platform::rename_through_door(*backup / std::string(kPreviousFolder), destination, RENAME_NOREPLACE))
    return std::unexpected(CoreError::io(destination.shown_string(), error));
  report.warnings.push_back(restored_warning(place, publication));
  // The earlier export stays where it was put back, whatever the disk keeps of the rename; the repair
  // fails, and the record still says the restore, for the next command to say again.
  if (const std::error_code error = platform::sync_folder(*place.parent))
    return std::unexpected(CoreError::io(place.parent->path().native(), error));
  report.restores_said.push_back(publication.record);
  return {};
}

// One note per entry the record points to, and per publication cut short between its renames (whose
// backup that note names) or per backup an earlier build's record cannot tell from a copy.
std::vector<std::string> publication_notes(const RecordedPlace& place, const RecordedPublication& publication) {
  std::vector<std::string> notes;
  const bool interrupted = is_interrupted(place, publication);
  // On another mount the repair that puts the earlier export back comes first: the staging folder the
  // user's own `rm -r` removes is what tells the backup from a leftover.
  if (interrupted && place.elsewhere) notes.push_back(interrupted_note(place, publication));
  for (const std::string& name : left_names(place, publication)) {
    if (interrupted && name == publication.backup) continue;
    notes.push_back(leftover_note(place, publication, name));
  }
  if (interrupted && !place.elsewhere) notes.push_back(interrupted_note(place, publication));
  for (const std::string& name : place.marked) notes.push_back(marked_note(place, publication, name));
  return notes;
}

Result<void> settle_publication(const platform::OpenFolder& root, RecordedPublication publication,
                                LeftoverReport& report) {
  const RecordedPlace place = place_of(root, publication);
  if (!place.parent) {
    if (place.gone) (void)platform::remove_file_through_door(publication.record);
    return {};
  }
  // An earlier export left on another mount goes back where it lies, the rest stays for the user.
  if (place.elsewhere && is_interrupted(place, publication))
    TARVIX_TRY(restore_earlier_export(publication, place, report));
  // Outside the project nothing is moved, whatever the record says, nor across mounts: the user is
  // told what to do.
  if (!place.inside || place.elsewhere) {
    for (std::string& note : publication_notes(place, publication)) report.warnings.push_back(std::move(note));
    if (!publication.restored && place.marked.empty() && left_names(place, publication).empty())
      (void)platform::remove_file_through_door(publication.record);
    return {};
  }
  if (is_interrupted(place, publication)) TARVIX_TRY(restore_earlier_export(publication, place, report));
  for (const std::string& name : left_names(place, publication)) {
    std::vector<std::string> notes;
    auto moved = quarantine_export_leftover(root, place.inside->parent_path() / name, notes);
    for (std::string& note : notes) report.warnings.push_back(std::move(note));
    if (!moved) return std::unexpected(std::move(moved).error());
    report.warnings.push_back(quarantined_leftover_warning(*moved));
    report.quarantined.push_back(moved->place);
  }
  if (!publication.restored && place.marked.empty() && left_names(place, publication).empty())
    (void)platform::remove_file_through_door(publication.record);
  return {};
}

// Every publication a later command settles or names: those recorded, then an earlier build's.
std::vector<RecordedPublication> known_publications(const platform::OpenFolder& root) {
  std::vector<RecordedPublication> publications = recorded_publications(root);
  std::vector<RecordedPublication> earlier = earlier_backups_in_exports(root, publications);
  publications.insert(publications.end(), std::make_move_iterator(earlier.begin()),
                      std::make_move_iterator(earlier.end()));
  return publications;
}

// Whether the operation lock can be had exclusively right now: then no export or mutation of the
// project is alive. The lock is held for as long as the result lives.
std::optional<platform::FileLock> idle_project_lock(const platform::OpenFolder& root) {
  auto lock = open_operation_lock_file(root);
  if (!lock || lock->try_lock(platform::LockMode::exclusive)) return std::nullopt;
  return *std::move(lock);
}

}  // namespace

Result<void> settle_export_leftovers(const platform::OpenFolder& root, LeftoverReport& report) {
  Result<void> outcome;
  for (const RecordedPublication& publication : known_publications(root)) {
    // A restore that fails leaves its record for later; the other publications are still settled.
    Result<void> settled = settle_publication(root, publication, report);
    if (outcome && !settled) outcome = std::move(settled);
  }
  return outcome;
}

Result<void> settle_export_leftovers_if_idle(const platform::OpenFolder& root, LeftoverReport& report) {
  // The lock is tried only when there is something to settle, so that exports starting together are
  // not refused for nothing.
  if (known_publications(root).empty()) return {};
  const auto lock = idle_project_lock(root);
  if (!lock) return {};
  return settle_export_leftovers(root, report);
}

void forget_said_export_leftovers(const platform::OpenFolder& root, const LeftoverReport& report) {
  acknowledge_quarantine_moves(root, report.quarantined);
  if (report.restores_said.empty()) return;
  for (RecordedPublication publication : recorded_publications(root)) {
    if (std::ranges::find(report.restores_said, publication.record.path(), &platform::Location::path) ==
        report.restores_said.end())
      continue;
    publication.restored = false;
    const RecordedPlace place = place_of(root, publication);
    if (place.gone || (place.parent && left_names(place, publication).empty())) {
      (void)platform::remove_file_through_door(publication.record);
    } else {
      (void)rewrite_publication_record(publication);
    }
  }
}

void say_unsaid_export_restores_if_idle(const platform::OpenFolder& root,
                                        const std::function<bool(const std::vector<std::string>&)>& say) {
  // Looked for first, so that commands starting together are not refused the lock for nothing.
  const auto unsaid = [&] {
    LeftoverReport report;
    for (RecordedPublication publication : recorded_publications(root)) {
      if (!publication.restored) continue;
      const RecordedPlace place = place_of(root, publication);
      if (!place.parent || !is_unsaid_restore(place, publication)) continue;
      report.warnings.push_back(restored_warning(place, publication));
      report.restores_said.push_back(publication.record);
    }
    return report;
  };
  if (unsaid().warnings.empty()) return;
  const auto lock = idle_project_lock(root);
  if (!lock) return;
  const LeftoverReport report = unsaid();
  // A restore whose warning was lost stays recorded, for the next command to say.
  if (!report.warnings.empty() && say(report.warnings)) forget_said_export_leftovers(root, report);
}

std::vector<std::string> interrupted_export_notes(const platform::OpenFolder& root) {
  std::vector<std::string> notes;
  const std::vector<RecordedPublication> publications = known_publications(root);
  if (publications.empty()) return notes;
  const auto lock = idle_project_lock(root);
  if (!lock) return notes;
  for (RecordedPublication publication : publications) {
    const RecordedPlace place = place_of(root, publication);
    if (!place.parent) continue;
    for (std::string& note : publication_notes(place, publication)) notes.push_back(std::move(note));
  }
  return notes;
}

std::vector<std::string> own_export_leftover_notes(const platform::OpenFolder& root, const std::string& staging) {
  std::vector<std::string> notes;
  for (RecordedPublication publication : recorded_publications(root)) {
    if (publication.staging != staging) continue;
    const RecordedPlace place = place_of(root, publication);
    if (!place.parent) continue;
    for (const std::string& name : left_names(place, publication))
      notes.push_back(leftover_note(place, publication, name));
  }
  return notes;
}

}  // namespace tarvix::project
