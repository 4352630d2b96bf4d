#include "project/read_model/export_policy.hpp"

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

bool exports_folder_serves(const platform::OpenFolder& root) {
  ProjectFolders own(root);
  return exports_folder(root, own).serves;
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

// Whether the way of `typed` enters the project's "exports" entry (a folder reached on it is the root,
// by identity, and the next name is "exports"), so that a destination outside is reached through it.
// One walk, each folder reached where its links lead. Asked only of an "exports" that serves no export.
bool way_enters_exports(const platform::OpenFolder& root, const fs::path& typed) {
  std::error_code error;
  const fs::path start = typed.is_absolute() ? typed.root_path() : fs::current_path(error);
  if (error) return false;
  auto reached = platform::OpenFolder::open(start);
  if (!reached) return false;
  const fs::path way = typed.relative_path().parent_path();
  for (const fs::path& name : way) {
    if (name.empty() || name == ".") continue;
    if (reached->identity() == root.identity() && name == project_exports_folder()) return true;
    reached = platform::folder_reached(*reached, name.native());
    if (!reached) return false;
  }
  return false;
}

}  // namespace

bool lies_in_exports_folder(const platform::OpenFolder& root, const platform::Location& place) {
  if (place.folder() == nullptr) return false;
  ProjectFolders own(root);
  const ExportsFolder exports = exports_folder(root, own);
  if (!exports.serves) return false;
  // The folders on the way from the root, entered a name at a time: one of them is the folder
  // "exports" reaches, or, where "exports" is missing, the way begins with the one the hold makes.
  const fs::path way = place.path().parent_path();
  platform::OpenFolder reached = root;
  bool first = true;
  for (const fs::path& name : way) {
    auto next = reached.open_subfolder_following_no_link(name.native());
    if (!next)
      return first && !exports.identity && name == project_exports_folder() &&
             next.error() == std::errc::no_such_file_or_directory;
    if (exports.identity && next->identity() == *exports.identity) return true;
    reached = *std::move(next);
    first = false;
  }
  return false;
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
  // Whether "exports" serves is asked of the project's folders once, whichever place asks first.
  std::optional<bool> serves;
  const auto exports_serves = [&] {
    if (!serves) serves = exports_folder_serves(root);
    return *serves;
  };
  // Outside is allowed, but not through an "exports" that serves no export (one leading to a folder
  // that holds the project, say).
  const auto allowed = [&](const platform::Location& place) {
    if (place.folder() != nullptr) return lies_in_exports_folder(root, place);
    return exports_serves() || !way_enters_exports(root, export_path);
  };
  if (!allowed(written.place)) return std::unexpected(refused_destination(exports_serves()));
  if (written.exists) {
    const platform::EnteredPath reached = TARVIX_TRY(entered(root, export_path, platform::FinalName::followed));
    if (!allowed(reached.place)) return std::unexpected(refused_destination(exports_serves()));
  }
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
