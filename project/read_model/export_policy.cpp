#include "project/read_model/export_policy.hpp"

#include <iterator>
#include <utility>

#include "platform/codec_failure.hpp"
#include "platform/path_destination.hpp"
#include "platform/path_resolution.hpp"
#include "project/persistence/artifact_registry.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// "exports" in the root, or where it leads when it is a link that stays inside the project without
// leading into a folder the project's records live in.
fs::path exports_folder(const fs::path& canonical_root) {
  const fs::path exports = canonical_root / project_exports_folder();
  const auto resolved = platform::resolved_path(exports);
  if (!resolved || *resolved == exports) return exports;
  const auto below = platform::path_below(*resolved, canonical_root);
  if (!below || below->empty()) return exports;
  const fs::path first = *below->begin();
  for (const RegisteredArtifact& record : registered_artifacts()) {
    if (*fs::path(record.path).begin() == first) return exports;
  }
  return *resolved;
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

  // Nothing leads out of the file system's root: only where the path leads is asked here.
  const fs::path top = absolute.root_path();
  const auto leads_to = [&](const fs::path& spelled) -> Result<platform::PathDestination> {
    auto destination = platform::where_path_leads(top, top, spelled);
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

  const fs::path& canonical_root = root.path();
  const fs::path exports = exports_folder(canonical_root);
  const auto allowed = [&](const fs::path& destination) {
    const bool outside_project = !platform::lies_within(destination, canonical_root);
    const bool below_exports =
        platform::lies_within(destination, exports) &&
        std::distance(destination.begin(), destination.end()) > std::distance(exports.begin(), exports.end());
    return outside_project || below_exports;
  };
  if (!allowed(resolved) || !allowed(written))
    return std::unexpected(
        CoreError::invalid_configuration("export outside the project or inside its exports/ directory"));
  return written;
}


CoreError export_parent_missing_error() {
  return CoreError::invalid_configuration("export directory requires a parent");
}

}  // namespace tarvix::project
