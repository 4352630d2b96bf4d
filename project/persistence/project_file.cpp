#include "project/persistence/project_file.hpp"

#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/utf8.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/record_files.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/runtime/project_boundary.hpp"
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project {

platform::Location project_config_path(const platform::OpenFolder& root) {
  return registered_artifact_path(root, ArtifactKind::ProjectFile);
}

namespace {

// The files a user may write by hand (the ones a "fill" instruction names): kept as a link to a copy
// elsewhere, such a file is the user's doing, not a corrupt record.
bool written_by_hand(ArtifactKind kind) {
  return kind == ArtifactKind::PlateInputs || kind == ArtifactKind::GeneMapInput ||
         kind == ArtifactKind::ClusterInput || kind == ArtifactKind::ThresholdSelection;
}

}  // namespace

Result<void> require_project_records_inside(const platform::OpenFolder& root) {
  std::vector<std::filesystem::path> records, users;
  for (const RegisteredArtifact& record : registered_artifacts())
    (written_by_hand(record.id.kind) ? users : records).emplace_back(record.path);
  for (const ProjectStage stage : all_project_stages) records.push_back(stage_manifest_path(stage));
  // The runtime folder holds no record, but a link out of the project there is refused as early.
  records.push_back(runtime_folder() / kOperationLockName);
  TARVIX_TRY(require_files_inside_project(root, records));
  return require_files_inside_project(root, users, FileKeeper::user);
}

Result<ProjectConfig> load_project_config(const platform::OpenFolder& root) {
  TARVIX_TRY(require_project_records_inside(root));
  const std::string bytes = TARVIX_TRY(read_record_file_bytes(project_config_path(root)));
  auto config = platform::read_json_text(bytes, &read_project_config);
  if (!config) return std::unexpected(platform::to_core_error(config.error()));
  TARVIX_TRY(validate_project_config(*config));
  // No recorded path is checked here: the prepare request's manifest and input folders are external
  // inputs, not paths below the root, and an older version recorded them as typed, relative to the
  // folder it ran in ("../screen/m.csv"); such a record is kept as it is, never refused as leading out.
  return *std::move(config);
}

Result<void> validate_project_config(const ProjectConfig& config) {
  if (trim_white_space(config.phenotype).empty() || config.phenotype != config.import.phenotype)
    return std::unexpected(
        CoreError::invalid_configuration("project phenotype must be nonempty and match import.phenotype"));
  if (config.qc_components.condition_mw_variance && !config.qc_components.plate_mann_whitney)
    return std::unexpected(CoreError::invalid_configuration(
        "condition MW variance requires plate Mann-Whitney QC; enable both or disable condition_mw_variance"));
  TARVIX_TRY(core::check_z_qc_settings(config.z_qc));
  TARVIX_TRY(core::check_s_score_settings(config.scoring));
  TARVIX_TRY(core::check_profile_matches_project("normalization", config.normalization.profile, config.profile));
  TARVIX_TRY(core::check_profile_matches_project("z_qc", config.z_qc.profile, config.profile));
  TARVIX_TRY(core::check_profile_matches_project("plate_qc", config.plate_qc.profile, config.profile));
  TARVIX_TRY(core::check_profile_matches_project("scoring", config.scoring.profile, config.profile));
  TARVIX_TRY(core::check_profile_matches_project("comparison", config.comparison.profile, config.profile));
  return {};
}

Result<void> write_project_config_file(const platform::OpenFolder& root, const ProjectConfig& config) {
  const std::string text = TARVIX_TRY(serialize_project_config_json(config));
  return platform::write_file_no_clobber(project_config_path(root), text, true);
}

}  // namespace tarvix::project
