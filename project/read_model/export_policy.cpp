#include "project/read_model/export_policy.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/codec_failure.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/project_folders.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

CoreError outside_or_exports_error() {
  return CoreError::invalid_configuration("export outside the project or inside its exports/ directory");
}

// What the project's "exports" reaches, when it serves exports: never the root, a folder the records
// live in, a folder holding one or a folder beneath one, whatever link or mount leads there. A missing
// "exports" serves, made as a plain folder when written into; then there is nothing to name yet.
struct ExportsFolder {
  bool serves = false;
  std::optional<platform::FolderIdentity> identity;
};

ExportsFolder exports_folder(const platform::OpenFolder& root, ProjectFolders& own) {
  const auto reached = platform::folder_reached(root, project_exports_folder().native());
  if (!reached) return ExportsFolder{reached.error() == std::errc::no_such_file_or_directory, std::nullopt};
  if (own.meets(*reached)) return {};
  return ExportsFolder{true, reached->identity()};
}

// Whether the place the door entered lies strictly within the folder `exports` serves: one of the
// folders its walk passed on the way down to it is that folder, by identity. Where "exports" is
// missing the hold makes it, so a way whose first name below the root is "exports" lies in it.
bool held_by_exports_folder(const platform::EnteredPath& entered, const ExportsFolder& exports) {
  if (entered.place.folder() == nullptr || !exports.serves) return false;
  if (exports.identity) return std::ranges::count(entered.folders_holding, *exports.identity) > 0;
  const fs::path way = entered.place.path().parent_path();
  return !way.empty() && *way.begin() == project_exports_folder();
}

// Whether the walk of a destination went through the project's "exports" entry (from the typed text
// or from a link's target), so that a place outside was reached through it.
bool walk_took_exports(const platform::EnteredPath& entered) {
  return std::ranges::find(entered.names_taken_at_root, project_exports_folder().native()) !=
         entered.names_taken_at_root.end();
}

// Where an entered destination may be written: strictly within the folder "exports" serves beneath
// the root; anywhere outside, but not through an "exports" that serves no export (one leading to a
// folder that holds the project, say).
bool destination_allowed(const platform::EnteredPath& entered, const ExportsFolder& exports) {
  if (entered.place.folder() != nullptr) return held_by_exports_folder(entered, exports);
  return exports.serves || !walk_took_exports(entered);
}

CoreError records_folder_error(const platform::OpenFolder& folder) {
  return CoreError::invalid_configuration(
      "export destination folder " + platform::printed_path(folder.path().native()) +
      " is the project root or a folder its records live in, whatever link or mount leads there; choose another "
      "folder");
}

Result<platform::EnteredPath> entered(const platform::OpenFolder& root, const fs::path& path, platform::FinalName final_name) {
  auto place = platform::enter_typed_path(path, &root, final_name);
  if (!place) return std::unexpected(platform::io_error_to_serialization_error(place.error().error));
  return *std::move(place);
}

// The policy's refusal; where the project's "exports" serves no export, saying so.
CoreError refused_destination(bool exports_serves) {
  CoreError error = outside_or_exports_error();
  if (exports_serves) return error;
  return error.with_note(
      "the project's exports/ leads to the project root, to a folder its records live in or to a folder holding "
      "one, and serves no export; make it a folder of its own or a link to a folder elsewhere");
}

}  // namespace

bool within_exports_folder(const platform::OpenFolder& root, const platform::EnteredPath& entered) {
  if (entered.place.folder() == nullptr) return false;
  ProjectFolders own(root);
  return held_by_exports_folder(entered, exports_folder(root, own));
}

Result<ExportDestination> enter_export_destination(const platform::OpenFolder& root, const fs::path& export_path) {
  if (export_path.empty()) return std::unexpected(CoreError::serialization("cannot make an empty path absolute"));
  for (const fs::path& component : export_path) {
    if (component == "..")
      return std::unexpected(CoreError::invalid_configuration("export paths must not contain '..'"));
  }
  // What is written: the last name as given, so that a destination which is itself a link is examined
  // (and replaced or refused) as a link, never written through; where such a link leads must pass too.
  const platform::EnteredPath written = TARVIX_TRY(entered(root, export_path, platform::FinalName::kept));
  // The project's own folders are looked at once for the whole judgment, both places included.
  ProjectFolders own(root);
  const ExportsFolder exports = exports_folder(root, own);
  if (!destination_allowed(written, exports)) return std::unexpected(refused_destination(exports.serves));
  // Where a destination that is a link leads, found by the same walk going on through it.
  if (written.link_reached && !destination_allowed(*written.link_reached, exports))
    return std::unexpected(refused_destination(exports.serves));
  return ExportDestination{written.place, written.place.shown()};
}

Result<fs::path> resolve_export_destination(const platform::OpenFolder& root, const fs::path& export_path) {
  return TARVIX_TRY(enter_export_destination(root, export_path)).path;
}

Result<platform::HeldExportFolder> hold_export_folder(const platform::OpenFolder& root, const platform::Location& folder) {
  // The one judgment of every destination: each folder reached on the way down to the one written
  // into, by identity against the project's own folders, before anything is made in it. Beneath the
  // root the way must also pass through the folder "exports" serves.
  ProjectFolders own(root);
  bool through_exports = false;
  const auto judge = [&](const platform::OpenFolder& reached) -> Result<void> {
    if (own.holds(reached.identity())) return std::unexpected(records_folder_error(reached));
    // Asked as each folder is reached: the hold may have made "exports" itself.
    if (folder.folder() != nullptr && !through_exports) {
      const ExportsFolder exports = exports_folder(root, own);
      through_exports = exports.serves && exports.identity == reached.identity();
    }
    return {};
  };
  platform::HeldExportFolder held = TARVIX_TRY(platform::HeldExportFolder::hold(folder, judge));
  if (folder.folder() != nullptr && !through_exports)
    return std::unexpected(refused_destination(exports_folder(root, own).serves));
  return held;
}

CoreError export_parent_missing_error() {
  return CoreError::invalid_configuration("export directory requires a parent");
}

}  // namespace tarvix::project
