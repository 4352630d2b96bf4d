#include "project/read_model/export_policy.hpp"

#include <iterator>
#include <optional>
#include <utility>

#include "platform/codec_failure.hpp"
#include "platform/path_destination.hpp"
#include "platform/path_resolution.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// The names below the root of its "exports" folder: "exports", or where it leads when it is a link
// that stays inside the project without leading into a folder the project's records live in.
fs::path exports_folder_below(const platform::OpenFolder& root) {
  const fs::path exports = project_exports_folder();
  const auto reached = platform::place_below_its_folder(root / exports);
  if (!reached || !*reached || (*reached)->empty()) return exports;
  const fs::path first = *(*reached)->begin();
  for (const RegisteredArtifact& record : registered_artifacts()) {
    if (*fs::path(record.path).begin() == first) return exports;
  }
  return **reached;
}

CoreError outside_or_exports_error() {
  return CoreError::invalid_configuration("export outside the project or inside its exports/ directory");
}

}  // namespace

Result<fs::path> resolve_export_destination(const platform::OpenFolder& root, const fs::path& export_path) {
  if (export_path.empty()) return std::unexpected(CoreError::serialization("cannot make an empty path absolute"));
  std::error_code error;
  const fs::path absolute = fs::absolute(export_path, error);
  if (error) return std::unexpected(platform::io_error_to_serialization_error(error));

  // Components as the platform splits them: repeated separators and "." in the middle fold away.
  fs::path names;
  for (const fs::path& component : absolute.relative_path()) {
    if (component == "..")
      return std::unexpected(CoreError::invalid_configuration("export paths must not contain '..'"));
    if (!component.empty() && component != ".") names /= component;
  }

  // An outside path, resolved once here where it enters.
  const auto leads_to = [&](const fs::path& spelled) -> Result<platform::PathDestination> {
    auto destination = platform::where_path_leads(absolute.root_path() / spelled);
    if (!destination) return std::unexpected(platform::io_error_to_serialization_error(destination.error().error));
    return *std::move(destination);
  };
  const platform::PathDestination whole = TARVIX_TRY(leads_to(names));
  const fs::path& resolved = whole.resolved;
  // What is written: the folder resolved, the last name as given, so that a destination which is
  // itself a link is examined (and replaced or refused) as a link, never written through.
  const fs::path written = whole.exists && !names.empty()
                               ? TARVIX_TRY(leads_to(names.parent_path())).resolved / names.filename()
                               : resolved;

  const fs::path exports = exports_folder_below(root);
  const auto allowed = [&](const fs::path& destination) {
    const auto below = platform::resolved_path_below(destination, root);
    if (!below) return true;
    return platform::lies_within(*below, exports) &&
           std::distance(below->begin(), below->end()) > std::distance(exports.begin(), exports.end());
  };
  if (!allowed(resolved) || !allowed(written)) return std::unexpected(outside_or_exports_error());
  return written;
}


Result<platform::HeldExportFolder> hold_export_folder(const platform::OpenFolder& root, const fs::path& folder) {
  platform::HeldExportFolder held = TARVIX_TRY(platform::HeldExportFolder::hold(folder));
  // Looked at once the hold has made what was missing: the exports folder may be one of them.
  std::optional<platform::FolderIdentity> exports;
  if (const auto opened = platform::open_folder_through_door(root / exports_folder_below(root), true))
    exports = opened->identity();
  const auto refused = platform::lies_within_except(held.folder(), root.identity(), exports);
  if (!refused) return std::unexpected(CoreError::io(folder.native(), refused.error()));
  if (*refused) return std::unexpected(outside_or_exports_error());
  return held;
}

Result<platform::Location> project_export_place(const platform::OpenFolder& root, const fs::path& name) {
  const platform::Location named = root / project_exports_folder() / name;
  const auto reached = platform::place_below_its_folder(named);
  if (!reached) return std::unexpected(CoreError::io(named.shown_string(), reached.error().error));
  if (!*reached) return named;
  const fs::path exports = exports_folder_below(root);
  if (!platform::lies_within(**reached, exports) || **reached == exports)
    return std::unexpected(outside_or_exports_error());
  return root / **reached;
}

CoreError export_parent_missing_error() {
  return CoreError::invalid_configuration("export directory requires a parent");
}

}  // namespace tarvix::project
