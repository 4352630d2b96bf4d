/*
 * Carries a profile comparison from an input file to a JSON result file. The input is decoded into
 * profiles and their assignments, the settings come from a file or from defaults, and the core
 * computation turns both into pairs, curve points and an area. The result is then formatted member
 * by member through a streaming writer. Each stage starts only when the one before it succeeded,
 * and the first error is returned to the caller.
 */
#include <string>
#include <utility>

#include "cli/commands/flat_commands.hpp"
#include "cli/commands/flat_inputs.hpp"
#include "cli/commands/flat_outputs.hpp"
#include "cli/output/error_conversion.hpp"
#include "cli/output/flat_json.hpp"
#include "core/profile/profile_roc.hpp"
#include "core/profile/profiles_input.hpp"
#include "core/settings/inference_settings.hpp"
#include "core/settings/settings_file.hpp"
#include "platform/json_record.hpp"

namespace tarvix::cli {

namespace {

// Asks for a broken read to be reported as a serialization error and converts JSON errors to the
// same kind, so callers need not tell the two apart.
Result<core::ProfilesInput> load_profiles_input(const std::filesystem::path& path) {
  const std::string bytes = TARVIX_TRY(read_flat_input_file(path, BrokenRead::serialization_error));
  auto input = platform::read_json_text(bytes, &core::read_profiles_input_json, platform::JsonPositionMode::stream);
  if (!input) return std::unexpected(convert_json_error_to_serialization_error(input.error()));
  // Moves the decoded profiles out of the result instead of copying them.
  return *std::move(input);
}

// Without a settings path, a default-constructed configuration is used and no file is touched.
Result<core::ProfileConfig> load_profile_settings(const std::optional<std::filesystem::path>& config) {
  if (!config) return core::ProfileConfig{};
  return core::load_settings_file(*config, &core::read_profile_config);
}

void write_profile_pair(platform::JsonWriter& writer, const core::ProfilePair& pair) {
  writer.begin_object();
  write_text_member(writer, "first", pair.first);
  write_text_member(writer, "second", pair.second);
  write_bool_member(writer, "same_cluster", pair.same_cluster);
  write_optional_float_member(writer, "cosine", pair.cosine);
  writer.end_object();
}

// Writes the rates as stored in the point; they are not worked out again from the four counts
// beside them.
void write_roc_point(platform::JsonWriter& writer, const core::RocPoint& point) {
  writer.begin_object();
  write_float_member(writer, "threshold", point.threshold);
  write_unsigned_member(writer, "true_positive", point.true_positive);
  write_unsigned_member(writer, "false_positive", point.false_positive);
  write_unsigned_member(writer, "true_negative", point.true_negative);
  write_unsigned_member(writer, "false_negative", point.false_negative);
  write_float_member(writer, "tpr", point.tpr);
  write_float_member(writer, "fpr", point.fpr);
  writer.end_object();
}

// The order of the writer calls is the order of the members in the file, so moving a call changes
// the output.
Result<void> write_profile_roc_json(const std::filesystem::path& output, bool force,
                                    const core::ProfileRocResult& result) {
  return write_flat_json_file(output, force, [&](FlatJsonStream& stream) -> Result<void> {
    platform::JsonWriter& writer = stream.json();
    writer.begin_object();
    writer.key("pairs");
    writer.begin_array();
    for (const core::ProfilePair& pair : result.pairs) {
      write_profile_pair(writer, pair);
      // Called between complete pairs, inside the still open array. A failure leaves the callback
      // at once, and no further pair is formatted.
      TARVIX_TRY(stream.spill());
    }
    writer.end_array();
    writer.key("roc");
    writer.begin_array();
    for (const core::RocPoint& point : result.roc) write_roc_point(writer, point);
    writer.end_array();
    write_float_member(writer, "auc", result.auc);
    write_unsigned_member(writer, "seed", result.seed);
    write_unsigned_member(writer, "positive_count", result.positive_count);
    write_unsigned_member(writer, "negative_count", result.negative_count);
    TARVIX_TRY(write_json_field_diagnostics(writer, result.diagnostics));
    writer.end_object();
    return {};
  });
}

}  // namespace

Result<void> run_profile_command(const Profile& command, bool force) {
  // The input is read whole and closed before the settings file is looked at.
  const core::ProfilesInput input = TARVIX_TRY(load_profiles_input(command.input));
  const core::ProfileConfig settings = TARVIX_TRY(load_profile_settings(command.config));
  const core::ProfileRocResult result =
      TARVIX_TRY(core::compute_profile_roc_with_fresh_cancellation(input.profiles, input.assignments, settings));
  // Reached only with a finished result, so a failed load or computation never gets as far as the
  // output path.
  return write_profile_roc_json(command.output, force, result);
}

}  // namespace tarvix::cli
