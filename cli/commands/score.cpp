/*
 * Carries one scoring request from a normalized dataset to a JSON report or a CSV table. The
 * output name is checked before anything is loaded; the dataset is then read ahead of the
 * settings, because the profile recorded in its normalization is needed to settle them, and both
 * feed the score computation. A failure in any of these steps ends the command, so no output file
 * is begun until the scores exist. The JSON form is streamed one score at a time, while the CSV
 * form is left to the core writer.
 */
#include <utility>

#include "cli/commands/flat_commands.hpp"
#include "cli/commands/flat_inputs.hpp"
#include "cli/commands/flat_outputs.hpp"
#include "cli/output/flat_json.hpp"
#include "cli/output/status_lines.hpp"
#include "core/score/s_score.hpp"
#include "core/score/s_score_table.hpp"

namespace tarvix::cli {

namespace {

// "detail", "observed_experimental_replicates" and "missing_reason" are left out when absent.
void write_position_score(platform::JsonWriter& writer, const core::PositionScore& score) {
  writer.begin_object();
  write_json_field_condition(writer, score.condition);
  if (score.detail) write_text_member(writer, "detail", *score.detail);
  write_json_field_source_plate(writer, score.source_plate);
  write_json_field_coordinate(writer, score.coordinate);
  write_optional_float_member(writer, "score", score.score);
  write_optional_float_member(writer, "unscaled_score", score.unscaled_score);
  write_optional_float_member(writer, "u_exp", score.u_exp);
  write_optional_float_member(writer, "u_cont", score.u_cont);
  write_unsigned_member(writer, "n_exp", score.n_exp);
  write_optional_float_member(writer, "n_cont", score.n_cont);
  if (score.observed_experimental_replicates) {
    write_unsigned_member(writer, "observed_experimental_replicates", *score.observed_experimental_replicates);
  }
  if (score.missing_reason) {
    write_text_member(writer, "missing_reason", core::score_missing_reason_name(*score.missing_reason));
  }
  writer.end_object();
}

Result<void> write_score_report_json(const std::filesystem::path& output, bool force, const core::ScoreRun& run) {
  return write_flat_json_file(output, force, [&](FlatJsonStream& stream) -> Result<void> {
    platform::JsonWriter& writer = stream.json();
    writer.begin_object();
    writer.key("scores");
    writer.begin_array();
    for (const core::PositionScore& score : run.scores) {
      write_position_score(writer, score);
      // Runs between records, while the array is open but no record is, and a failure here ends
      // the report at once.
      TARVIX_TRY(stream.spill());
    }
    writer.end_array();
    // Diagnostic paths are checked only at this point, so one that is not UTF-8 fails the write
    // after the scores have already gone to the writer.
    TARVIX_TRY(write_json_field_diagnostics(writer, run.diagnostics));
    writer.key("config");
    core::write_s_score_config_json(writer, run.config);
    writer.end_object();
    return {};
  });
}

// Without a settings file, the normalized input's profile is adopted and iqr_scale is switched on.
// With one, the file's settings are used whole: a differing profile draws a warning but still wins
// over the input's, and iqr_scale is not forced.
Result<core::SScoreConfig> settle_score_settings(const Score& command, core::AnalysisProfile normalization_profile) {
  if (!command.config) {
    core::SScoreConfig settings;
    settings.profile = normalization_profile;
    settings.iqr_scale = true;
    return settings;
  }
  core::SScoreConfig settings = TARVIX_TRY(load_replicate_settings_file(*command.config));
  if (settings.profile != normalization_profile) report_profile_warning(ProfileMismatch::scoring_vs_normalized_artifact);
  return settings;
}

}  // namespace

Result<void> run_score_command(const Score& command, bool force) {
  TARVIX_TRY(check_flat_output_extension(command.output, command.export_json, "csv"));
  const NormalizedInput input = TARVIX_TRY(load_normalized_dataset_input(command.input));
  const core::SScoreConfig settings =
      TARVIX_TRY(settle_score_settings(command, input.dataset.normalization.profile));
  const core::ScoreRun run = TARVIX_TRY(core::compute_s_scores_with_fresh_cancellation(input.dataset, settings));
  if (command.export_json) return write_score_report_json(command.output, force, run);
  return core::write_s_score_csv(platform::Location::outside(command.output), run, force);
}

}  // namespace tarvix::cli
