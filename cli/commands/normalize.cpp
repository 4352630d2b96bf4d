#include <utility>

#include "cli/commands/flat_commands.hpp"
#include "cli/commands/flat_inputs.hpp"
#include "cli/commands/flat_outputs.hpp"
#include "cli/status_lines.hpp"
#include "core/domain/stored_dataset_json.hpp"
#include "core/normalize/dataset_normalization.hpp"

namespace tarvix::cli {

namespace {

// Without a file, every choice left to the profile follows the artifact's profile; an explicit file
// wins over the artifact, with a warning when the two profiles differ.
Result<core::NormalizationConfig> settle_normalization_settings(const Normalize& command,
                                                                core::AnalysisProfile artifact_profile) {
  if (!command.config) {
    core::NormalizationConfig settings;
    settings.profile = artifact_profile;
    return settings;
  }
  core::NormalizationConfig settings = TARVIX_TRY(load_normalization_settings_file(*command.config));
  if (settings.profile != artifact_profile) report_profile_warning(ProfileMismatch::normalization_vs_imported_artifact);
  return settings;
}

}  // namespace

Result<void> run_normalize_command(const Normalize& command, bool force, OutputFormat format) {
  TARVIX_TRY(check_flat_output_extension(command.output, command.export_json, "tarvix"));
  ImportedInput input = TARVIX_TRY(load_imported_dataset_input(command.input));
  const core::NormalizationConfig settings = TARVIX_TRY(settle_normalization_settings(command, input.profile));
  const core::NormalizationRun run =
      TARVIX_TRY(core::normalize_dataset_uncancellable(std::move(input.dataset), settings));

  core::ArtifactProvenance provenance;
  provenance.parent_artifact_hash = std::move(input.file_sha256);
  if (command.export_json) {
    const core::StoredDataset stored = core::build_normalized_stored_dataset(run.dataset, std::move(provenance));
    TARVIX_TRY(core::write_stored_dataset_json(command.output.native(), stored, force));
  } else {
    TARVIX_TRY(write_normalized_dataset_cache(command.output, run.dataset, std::move(provenance), force));
  }
  report_normalization_complete(format == OutputFormat::Jsonl, run.dataset.data.plates.size());
  return {};
}

}  // namespace tarvix::cli
