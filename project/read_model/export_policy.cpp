#include "project/read_model/export_policy.hpp"

#include <iterator>
#include <optional>
#include <utility>

#include "platform/codec_failure.hpp"
#include "platform/path_resolution.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

CoreError outside_or_exports_error() {
  return CoreError::invalid_configuration("export outside the project or inside its exports/ directory");
}

Result<platform::EnteredPath> entered(const platform::OpenFolder& root, const fs::path& path, platform::FinalName final_name) {
  auto place = platform::enter_typed_path(path, &root, final_name);
  if (!place) return std::unexpected(platform::io_error_to_serialization_error(place.error().error));
  return *std::move(place);
}

}  // namespace

std::optional<fs::path> project_exports_folder_below(const platform::OpenFolder& root) {
  const fs::path exports = project_exports_folder();
  const auto reached = platform::place_below_its_folder(root / exports);
  if (!reached || !*reached) return std::nullopt;
  if ((*reached)->empty()) return std::nullopt;
  const fs::path first = *(*reached)->begin();
  for (const RegisteredArtifact& record : registered_artifacts()) {
    if (*fs::path(record.path).begin() == first) return std::nullopt;
  }
  return **reached;
}

bool lies_in_exports_folder(const platform::OpenFolder& root, const platform::Location& place) {
  if (place.folder() == nullptr) return false;
  const auto exports = project_exports_folder_below(root);
  return exports && platform::lies_within(place.path(), *exports) &&
         std::distance(place.path().begin(), place.path().end()) > std::distance(exports->begin(), exports->end());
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
  const auto allowed = [&](const platform::Location& place) {
    return place.folder() == nullptr || lies_in_exports_folder(root, place);
  };
  if (!allowed(written.place)) return std::unexpected(outside_or_exports_error());
  if (written.exists) {
    const platform::EnteredPath reached = TARVIX_TRY(entered(root, export_path, platform::FinalName::followed));
    if (!allowed(reached.place)) return std::unexpected(outside_or_exports_error());
  }
  return ExportDestination{written.place, written.place.shown()};
}

Result<fs::path> resolve_export_destination(const platform::OpenFolder& root, const fs::path& export_path) {
  return TARVIX_TRY(enter_export_destination(root, export_path)).path;
}

Result<platform::HeldExportFolder> hold_export_folder(const platform::OpenFolder& root, const platform::Location& folder) {
  platform::HeldExportFolder held = TARVIX_TRY(platform::HeldExportFolder::hold(folder));
  // Looked at once the hold has made what was missing: the exports folder may be one of them. An
  // "exports" that leads into a folder of the project's records is none.
  std::optional<platform::FolderIdentity> exports;
  if (const auto below = project_exports_folder_below(root)) {
    if (const auto opened = platform::open_folder_through_door(root / *below, true)) exports = opened->identity();
  }
  const auto refused = platform::lies_within_except(held.folder(), root.identity(), exports);
  if (!refused) return std::unexpected(CoreError::io(folder.shown_string(), refused.error()));
  if (*refused) return std::unexpected(outside_or_exports_error());
  return held;
}

Result<platform::HeldExportFolder> hold_export_folder(const platform::OpenFolder& root, const fs::path& folder) {
  return hold_export_folder(root, platform::Location::outside(folder));
}

CoreError export_parent_missing_error() {
  return CoreError::invalid_configuration("export directory requires a parent");
}

}  // namespace tarvix::project
