/*
 * Normalizes an imported dataset artifact and writes the normalized stage as stored-dataset JSON
 * or a native cache. The dataset is moved from step to step, from the loaded input through the
 * normalization into the output, so no step may go back to an earlier holder of it.
 */
#include <cstddef>
#include <utility>

#include "cli/commands/flat_commands.hpp"
#include "cli/commands/flat_inputs.hpp"
#include "cli/commands/flat_outputs.hpp"
#include "cli/output/status_lines.hpp"
#include "core/normalize/dataset_normalization.hpp"
#include "core/stored_dataset/stored_dataset_json.hpp"

namespace tarvix::cli {

Result<void> run_normalize_command(const Normalize& command, bool force, OutputFormat format) {
  TARVIX_TRY(check_flat_output_extension(command.output, command.export_json, "tarvix"));
  ImportedInput input = TARVIX_TRY(load_imported_dataset_input(command.input));
  // Without a file, every choice left to the profile follows the artifact's profile.
  const core::NormalizationConfig settings = TARVIX_TRY(
      settle_normalization_settings(command.config, input.profile, ProfileMismatch::normalization_vs_imported_artifact));
  core::NormalizationRun run = TARVIX_TRY(core::normalize_dataset_naming_plate_files(std::move(input.dataset), settings));
  // Taken before either branch moves the dataset out, as the completion line needs it after the
  // write.
  const std::size_t plate_count = run.dataset.data.plates.size();

  core::ArtifactProvenance provenance;
  // Moving the dataset out of `input` left its hash untouched; recorded here, it ties the output
  // to the exact bytes it was computed from.
  provenance.parent_artifact_hash = std::move(input.file_sha256);
  if (command.export_json) {
    const core::StoredDataset stored =
        core::build_normalized_stored_dataset(std::move(run.dataset), std::move(provenance));
    TARVIX_TRY(core::write_stored_dataset_json(platform::Location::outside(command.output), stored, force));
  } else {
    TARVIX_TRY(write_normalized_dataset_cache(command.output, std::move(run.dataset), std::move(provenance), force));
  }
  report_normalization_complete(format == OutputFormat::Jsonl, plate_count);
  return {};
}

}  // namespace tarvix::cli
