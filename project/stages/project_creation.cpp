#include "project/stages/project_creation.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/path_resolution.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/folder_tree.hpp"
#include "platform/utf8.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/project_config.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project {

using platform::display_path_canonical;

namespace {

namespace fs = std::filesystem;

bool needs_coordinate_policy(core::AnalysisProfile profile, const std::optional<core::CoordinatePolicy>& policy) {
  return profile != core::AnalysisProfile::quorvane_compatible_v1 && !policy;
}

CoreError missing_coordinate_policy_error() {
  return CoreError::invalid_configuration("scientific projects require an explicit --coordinate-policy");
}

CoreError nonempty_root_error() {
  return CoreError::invalid_configuration("big init never overwrites a nonempty project directory");
}

bool is_layout_folder_name(const std::string& name) {
  const auto layout = project_layout_folders();
  return std::find(layout.begin(), layout.end(), name) != layout.end();
}

// An empty real folder (never a link) named as one of the layout's: what an interrupted creation
// leaves once its transaction was rolled back.
bool is_empty_layout_folder(const platform::OpenFolder& root, const platform::FolderEntry& entry) {
  if (!entry.is_folder || !is_layout_folder_name(entry.name)) return false;
  const auto inner = platform::list_folder(root / entry.name);
  return inner && inner->empty();
}

// Whether an operation left a transaction in the root's runtime folder, which the creation rolls back
// before it writes anything. A committed transaction's leftover is none: its operation finished.
bool has_abandoned_transactions(const platform::OpenFolder& root) {
  const auto entries = platform::list_folder(root / transactions_folder());
  return entries && std::any_of(entries->begin(), entries->end(), [](const platform::FolderEntry& entry) {
           return platform::file_extension(entry.name) != "committed";
         });
}

// The root may hold the project's own runtime and cache folder, and beside it the empty layout
// folders of an interrupted creation, nothing else. With `recovered` false and a transaction left,
// the check is `deferred`: it runs again once the creation's recovery has rolled that transaction back.
Result<void> check_root_is_free(const platform::OpenFolder& root, bool recovered, bool& deferred) {
  const auto entries = platform::list_folder(root);
  if (!entries) return std::unexpected(CoreError::io(root.path().native(), entries.error()));
  const bool has_runtime = std::any_of(entries->begin(), entries->end(), [](const platform::FolderEntry& entry) {
    return entry.name == kProgramFolderName;
  });
  const bool only_ours = std::all_of(entries->begin(), entries->end(), [&](const platform::FolderEntry& entry) {
    return entry.name == kProgramFolderName || (has_runtime && is_empty_layout_folder(root, entry));
  });
  if (only_ours) return {};
  if (!recovered && has_runtime && has_abandoned_transactions(root)) {
    deferred = true;
    return {};
  }
  return std::unexpected(nonempty_root_error());
}

// The folders that creating `root` will make, the root first and its highest missing ancestor last.
std::vector<fs::path> missing_folders(const fs::path& root) {
  std::vector<fs::path> missing;
  for (fs::path folder = root; !folder.empty() && !platform::entry_exists(platform::Location::outside(folder)).value_or(true);
       folder = folder.parent_path()) {
    missing.push_back(folder);
  }
  return missing;
}

// Removes the folders a failed creation made, each only while it is empty (rmdir never follows a link
// and never removes content), from the deepest up; stops at the first that stays.
void remove_empty_folders(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (::rmdir(folder.c_str()) != 0) return;
  }
}

// After the rollback the layout folders hold nothing of this creation; removing them lets the next
// creation on the same folder pass the emptiness check.
void remove_empty_layout_folders(const platform::OpenFolder& root) {
  const auto layout = project_layout_folders();
  for (auto it = layout.rbegin(); it != layout.rend(); ++it)
    (void)platform::remove_folder_through_door(root / *it);
}

ProjectConfig default_project_config(const std::string& phenotype, core::AnalysisProfile profile,
                                     std::optional<core::CoordinatePolicy> coordinate_policy) {
  ProjectConfig config;
  config.phenotype = phenotype;
  set_project_profile(config, profile);
  config.import = core::default_roro_config();
  config.import.phenotype = phenotype;
  // A new project takes the intersection of plate coordinates unless told otherwise; the settings
  // record's own default is strict.
  config.import.coordinate_policy = coordinate_policy.value_or(core::CoordinatePolicy::intersection);
  return config;
}

Result<void> write_new_record(const platform::OpenFolder& root, ArtifactKind kind, std::string_view bytes) {
  return platform::write_file_no_clobber(registered_artifact_path(root, kind), bytes, false);
}

}  // namespace

Result<void> write_project_layout(const platform::OpenFolder& root, const std::string& phenotype, core::AnalysisProfile profile,
                                  std::optional<core::CoordinatePolicy> coordinate_policy, OperationContext& context) {
  if (needs_coordinate_policy(profile, coordinate_policy)) return std::unexpected(missing_coordinate_policy_error());
  for (std::string_view folder : project_layout_folders()) {
    if (const auto error = platform::make_folders(root / folder)) return std::unexpected(CoreError::io(root.path().native(), error));
  }
  const std::string project_file = TARVIX_TRY(
      serialize_project_config_json(default_project_config(phenotype, profile, coordinate_policy)));
  TARVIX_TRY(write_new_record(root, ArtifactKind::ProjectFile, project_file));
  for (ArtifactKind input : {ArtifactKind::PlateInputs, ArtifactKind::GeneMapInput, ArtifactKind::ClusterInput}) {
    TARVIX_TRY(write_new_record(root, input, "[]\n"));
  }
  return emit_operation_message(
      context, EventSeverity::info,
      fmt::format("created {}\ninput manifest template: {}", display_path_canonical(root.path()),
                  canonical_in_message(registered_artifact_path(root, ArtifactKind::PlateInputs))));
}

Result<OperationOutcome> create_project(InitRequest request, OperationOptions options) {
  if (trim_white_space(request.phenotype).empty()) {
    return std::unexpected(CoreError::invalid_configuration("project phenotype must be nonempty"));
  }
  if (needs_coordinate_policy(request.profile, request.coordinate_policy)) {
    return std::unexpected(missing_coordinate_policy_error());
  }
  // The root is made by path (no project holds it yet) and then opened once; everything after is
  // made beneath it.
  const std::vector<fs::path> made = missing_folders(request.root);
  std::error_code error;
  fs::create_directories(request.root, error);
  if (error) {
    remove_empty_folders(made);
    return std::unexpected(CoreError::io(request.root.native(), error));
  }
  const auto resolved = platform::resolved_path(request.root);
  if (!resolved) error = *resolved.error().source();
  const auto project = error ? std::unexpected(error) : ResolvedProject::open(resolved.value_or(fs::path()));
  if (!project) {
    remove_empty_folders(made);
    return std::unexpected(CoreError::io(request.root.native(), project.error()));
  }
  bool deferred = false;
  if (auto free = check_root_is_free(project->root, false, deferred); !free) {
    remove_empty_folders(made);
    return std::unexpected(free.error());
  }
  const platform::OpenFolder& root = project->root;

  // Only a creation that went on to write its layout removes layout folders after a rollback: one that
  // refused changes nothing.
  bool writing_layout = false;
  CommandBody layout = [&request, deferred, &writing_layout](const platform::OpenFolder& canonical_root,
                                                             const OperationOptions&,
                                                             const std::shared_ptr<OperationContext>& context)
      -> Result<void> {
    // The recovery has rolled back what a killed creation left: only now can that be told apart.
    if (deferred) {
      bool again = false;
      TARVIX_TRY(check_root_is_free(canonical_root, true, again));
    }
    writing_layout = true;
    return write_project_layout(canonical_root, request.phenotype, request.profile, request.coordinate_policy,
                                *context);
  };
  auto outcome = run_operation_protocol(*project, ProjectCommand::create, std::move(layout), options,
                                        [&root, &writing_layout] {
                                          if (writing_layout) remove_empty_layout_folders(root);
                                        });
  // A root this creation made goes again while it is empty, that is when no operation ever started in
  // it; once one did, its runtime folder keeps the operation's events.
  if (!outcome) remove_empty_folders(made);
  return outcome;
}

}  // namespace tarvix::project
