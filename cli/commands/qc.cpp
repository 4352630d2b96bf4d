#include <utility>

#include "cli/commands/flat_commands.hpp"
#include "cli/commands/flat_inputs.hpp"
#include "cli/commands/flat_outputs.hpp"
#include "cli/commands/qc_output.hpp"
#include "core/qc/components.hpp"

namespace tarvix::cli {

namespace {

// The command reads no settings: fixed QC settings whose open choices follow the dataset's profile.
core::ZQcConfig flat_z_qc_settings(core::AnalysisProfile profile) {
  core::ZQcConfig settings;
  settings.profile = profile;
  settings.threshold = 1.4;
  settings.grouping = core::ZQcGrouping::within_batch;
  return settings;
}

core::PlateQcConfig flat_plate_qc_settings(core::AnalysisProfile profile) {
  core::PlateQcConfig settings;
  settings.profile = profile;
  settings.exact_limit = 200;
  settings.continuity_correction = true;
  settings.minimum_sample = 2;
  return settings;
}

Result<void> write_qc_observations(const Qc& command, bool force, NormalizedInputHashing& input,
                                   const core::ZQcConfig& z_settings, const core::PlateQcConfig& plate_settings) {
  const core::ZQcResult z = TARVIX_TRY(core::run_z_score_qc_uncancellable(input.dataset, z_settings));
  const core::PlateQcResult plate =
      TARVIX_TRY(core::run_plate_mann_whitney_qc_uncancellable(input.dataset, plate_settings));
  const auto conditions = core::compute_condition_statistics_uncancellable(input.dataset, &plate);
  const platform::JsonValue document =
      TARVIX_TRY(build_qc_observations_document(z, plate, conditions, input.file_sha256.take()));
  return write_json_value_file(command.output, document, force);
}

}  // namespace

// The source hash is that of the very bytes the dataset was decoded from, in both forms; it is waited
// for only once the analyses are done.
Result<void> run_qc_command(const Qc& command, bool force) {
  NormalizedInputHashing input =
      TARVIX_TRY(load_normalized_dataset_input_hashing(command.input, core::HashingStart::after_read));
  const core::AnalysisProfile profile = input.dataset.normalization.profile;
  const core::ZQcConfig z_settings = flat_z_qc_settings(profile);
  const core::PlateQcConfig plate_settings = flat_plate_qc_settings(profile);
  if (command.include_observations) return write_qc_observations(command, force, input, z_settings, plate_settings);

  core::FlatQcSummary summary = TARVIX_TRY(core::run_flat_qc_summary(input.dataset, z_settings, plate_settings, ""));
  summary.source_hash = input.file_sha256.take();
  return write_qc_summary_json(command.output, force, summary);
}

}  // namespace tarvix::cli
