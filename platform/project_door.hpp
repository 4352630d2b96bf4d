// The door to a project's files: every open, create, rename, link, unlink and status of a place
// (platform/open_folder) beneath a held folder is made beneath that folder's descriptor (`openat2`
// with RESOLVE_BENEATH, retried on EAGAIN, or a walk where the system lacks it or refuses a link that
// climbs above the folder or is absolute: the walk lets the system follow no link, reads each link met
// and walks its target on from the folder that holds it, as the system does, only looking while it is
// outside). A link is followed when what it reaches is the folder or lies beneath it, whatever its
// spelling (the folder is told by its identity, the folders reached by descriptor); a folder or file
// swapped for a link leading out between a check and the call makes the call fail with
// IoFailure::leads_outside_project instead of landing outside. A place named by path is opened by
// path, never beneath any folder, whatever its spelling.
// Every file function of the platform layer goes through here, so writers need not know of it.
// An input a user names is entered once, by enter_typed_path: beneath the root it is a place below the
// root's handle; outside, the folder it reached (or the one holding the file, with the file's identity)
// is held, and every later call on it is made there, never by its path again.
//
// Where a path leads is asked here, once for each typed input and destination: the walk's answer
// (EnteredPath) carries what later judges ask (inside the root? which folders it passed, by identity?
// which of the root's entries, "exports" say, it went through? where a kept last link leads?), so no
// judge walks the typed text again. The judges that still read a path's text, each with its reason:
// - walk_place here (`where_place_leads`, `place_below_its_folder`) takes a place below a folder that
//   is absolute or climbs with ".." as leading out by its text (PlaceDestination::leads_out_by_its_text):
//   the program never names a place below a folder that way, so only a corrupt record or an older
//   layout holds one. file_stamps.cpp `locate` and `link_leading_out` ask that answer.
// - `climbs_or_is_absolute` is still asked of a recorded path before the door, where no place is made
//   of it: plate_list.cpp `compare_plate_list` (a relative plate row that climbs is a corrupt list),
//   `own_copy_below` and `prepare_request_in_root` (a path recorded below a moved project's old root is
//   looked for below this one only when it stays below), stage_commit.cpp `check_record_path` (a place
//   the stage read is taken as reached only when its names do not climb).
// - plate_list.cpp `root_named_by`, `strictly_below`, `name_the_same_file`, `own_copy_below` and
//   `prepare_request_in_root` tell a moved or copied project by the text of its recorded paths: the
//   root it was prepared in has no handle left to ask, and may no longer exist.
// - plate_list.cpp `recorded_input_location` and integrity_commands.cpp `what_changed` take an absolute
//   recorded input as outside: a record holds a path below the root only as a relative one.
// - project_creation.cpp and big_runner.cpp resolve the project's own path once, to open its handle.
// - export_policy.cpp `enter_export_destination` refuses ".." in a typed destination by its text: the
//   rule every export states, which no walk can answer. Everything else it asks of the one walk.
// - publication_records.cpp `read_destination` takes a publication record's destination by its text
//   (an absolute one folded with `lexically_normal`, a relative one only when `is_plain_relative_path`),
//   and quarantine.cpp its kept names by `is_plain_relative_path`: the program wrote them from places
//   already entered, so one that climbs is not its record.
// - project_boundary.cpp `require_files_inside_project` walks, on the root's handle, each folder of the
//   files a stage writes once, then the whole names of those files that are links: a link's target may
//   climb above its folder, and only a walk from the root tells whether it comes back inside. These are
//   the registry's names below the root, never a typed path.
// - file_stamps.cpp `where_link_leads`, message_path.cpp and threshold_command.cpp `canonical_or_given`
//   resolve a path by its text for messages only: what is shown, never what is opened or judged.
// Where the identities of the project's own folders are asked (project_folders.cpp `ProjectFolders`),
// they are asked of folders held: the stage commit of the names below the root a record reached, the
// export judgment once per destination of what "exports" reaches, and the hold of each folder it holds.
// A folder a record names by path is entered once per command (entered_folders.cpp `enter_folder_once`);
// a name in it that is no plain file is walked on from the folder entered (manifest.cpp, stage_commit.cpp
// `reached_below_root`), and a row of a folder that could not be entered fails as the folder did.
// Thread-safety: safe from any thread; the calls share no state but whether the system has openat2.
// Outside folders held for inputs are shared process-wide by identity (OpenFolder::adopt_shared).
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/open_folder.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/path_destination.hpp"

namespace tarvix::platform {

// Where a place beneath its folder leads: the one answer of every check and message that asks whether
// a project path stays inside, asked on the folder's handle by what each link reaches. A place that
// exists inside costs one call; otherwise the path is walked a name at a time. A place named by path
// is an error (std::errc::invalid_argument).
std::expected<PlaceDestination, PathPartError> where_place_leads(const Location& place,
                                                                 LinksOnTheWay links = LinksOnTheWay::followed_inside);
// The names below its folder that the place reaches, every link on the way followed (the rest as
// spelled after the first part missing); none when it leads outside the folder.
std::expected<std::optional<std::filesystem::path>, PathPartError> place_below_its_folder(const Location& place);
// For messages: the first leading part of the place's path below its folder that leads outside the
// folder, the link a user has to remove; none for a place named by path or when nothing on its way
// leads out now.
std::optional<std::filesystem::path> part_leading_out(const Location& place);

// How a link in the last name of a typed path is taken: followed to what it reaches (inputs), or kept
// as spelled (an export destination, which must not itself be a link).
enum class FinalName { followed, kept };

// Where a path a user typed leads, answered once where it enters.
struct EnteredPath {
  // Beneath `root` (names below it) when it reaches the root or anything beneath it; otherwise the
  // real absolute path it reaches, named by path.
  Location place;
  // Whether the whole path exists; missing trailing names are kept as spelled after the nearest
  // existing folder (a link that leads nowhere is kept as spelled too).
  bool exists = false;
  // The absolute path it reaches, every link resolved (what realpath gives), with the missing names
  // as spelled: for records and messages, never to be opened.
  std::filesystem::path real_path;
  // What the walk passed on its way, for the judges that ask where the place lies. Beneath the root:
  // the identities of the existing folders that hold the place, from the one directly in the root
  // down (the place itself not among them); none outside.
  std::vector<FolderIdentity> folders_holding;
  // Every name the walk took while it stood at the root (told by its identity), from the typed text
  // or a link's target, in the order taken: the root's entries the way went through, whichever way
  // it ended.
  std::vector<std::string> names_taken_at_root;
  // With the last name kept (FinalName::kept) and that name a link: where the link leads, as the same
  // walk found it going on through the link (a failure there fails the whole entry); none otherwise.
  std::shared_ptr<const EnteredPath> link_reached;
};

// Walks `typed` (relative to the working folder, or absolute) one name at a time from the system's
// root, the system following no link: each link met is read and its target walked on from the folder
// that holds it, and each folder reached is told by its identity, so a spelling through ".." or a
// linked home folder reaches the root as well as the plain one, and "P/../x" lies outside. Without a
// root every path lies outside. Nothing is opened but to look. Failures: the system's error at the
// typed part that cannot be looked at, ENOTDIR at one that is a file with names after it.
// An input found outside with its last name followed is held (Location::outside_held); nothing else is.
std::expected<EnteredPath, PathPartError> enter_typed_path(const std::filesystem::path& typed, const OpenFolder* root,
                                                           FinalName final_name);
// The same for a place met in a held folder (a name a listing gave, say, perhaps a link): walked on
// from the folder it is held in, the root's or one held outside, never entered again by its text.
// Failures as enter_typed_path's; std::errc::invalid_argument for a place named by path.
std::expected<EnteredPath, PathPartError> enter_held_place(const Location& place, const OpenFolder* root,
                                                           FinalName final_name);

// The folder at `place`, opened through the door and held, named in messages as the place is.
std::expected<OpenFolder, std::error_code> open_folder_through_door(const Location& place, bool follow_final_link);

// open(2) through the door: a descriptor the caller closes, or the system's error.
std::expected<int, std::error_code> open_through_door(const Location& place, int flags, mode_t mode = 0);
// mkdir(2), rmdir(2), unlink(2), link(2) and renameat2(2) through the door; a link, a rename and a
// removal never follow a link in the last component, as the system's calls do not.
std::error_code make_folder_through_door(const Location& place, mode_t mode = 0777);
std::error_code remove_folder_through_door(const Location& place);
std::error_code remove_file_through_door(const Location& place);
std::error_code link_through_door(const Location& from, const Location& to);
std::error_code rename_through_door(const Location& from, const Location& to, unsigned int flags = 0);
// readlink(2) through the door: the text of the link at `place`, which is not followed.
std::expected<std::filesystem::path, std::error_code> link_target_through_door(const Location& place);
// stat(2) or lstat(2) through the door.
std::expected<struct stat, std::error_code> status_through_door(const Location& place, bool follow_final_link);

// Whether something is at `path` (a link itself, or with `follow_final_link` what it leads to, beneath
// the root as every door call): false only when the system says it is missing.
std::expected<bool, std::error_code> entry_exists(const Location& place, bool follow_final_link = false);

}  // namespace tarvix::platform
