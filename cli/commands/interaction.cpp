/*
 * Computes genetic interactions from a JSON array of replicate measurements and writes the result
 * as JSON. The command loads the replicates, then the settings, runs the inference on both and
 * passes the result to the shared result writer. Each step returns its error at once, so the
 * output is not touched unless everything before it has succeeded.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/flat_commands.hpp"
#include "cli/commands/flat_inputs.hpp"
#include "cli/commands/inference_outputs.hpp"
#include "cli/output/error_conversion.hpp"
#include "core/inference/interaction.hpp"
#include "core/settings/inference_settings.hpp"
#include "core/settings/settings_file.hpp"
#include "platform/json_record.hpp"

namespace tarvix::cli {

namespace {

using platform::JsonResult;
using platform::ValueSource;

// The three texts are required in both forms; the measurements may be null, and may be left out of
// the object form, but must stand in the array form.
JsonResult<core::InteractionReplicate> read_interaction_replicate(ValueSource& source) {
  constexpr auto measurement = platform::FieldPresence::optional;
  // Built on the first call and reused for every later element of the array, so a long input does
  // not set up the field table again for each record. It must stay free of anything that depends
  // on `source`.
  static const auto fields =
      platform::RecordFields<core::InteractionReplicate>(platform::struct_expecting("InteractionReplicate"))
          .field("set", &core::InteractionReplicate::set, platform::read_string)
          .field("condition", &core::InteractionReplicate::condition, platform::read_string)
          .field("replicate", &core::InteractionReplicate::replicate, platform::read_string)
          .field("wild_type", &core::InteractionReplicate::wild_type, platform::read_optional<platform::read_f64>,
                 measurement)
          .field("primary", &core::InteractionReplicate::primary, platform::read_optional<platform::read_f64>,
                 measurement)
          .field("secondary", &core::InteractionReplicate::secondary, platform::read_optional<platform::read_f64>,
                 measurement)
          .field("double_mutant", &core::InteractionReplicate::double_mutant,
                 platform::read_optional<platform::read_f64>, measurement);
  return fields.read(source);
}

JsonResult<std::vector<core::InteractionReplicate>> read_interaction_replicates(ValueSource& source) {
  // The element reader is a template argument, so the first element that fails to read fails the
  // whole list.
  return platform::read_vector<read_interaction_replicate>(source);
}

// The input is always one JSON array, whatever the file is called.
Result<std::vector<core::InteractionReplicate>> load_interaction_replicates(const std::filesystem::path& path) {
  // A failure while reading is reported as a serialization error, the same kind a parse failure
  // gets below, while failing to open the file remains an I/O error with the path.
  const std::string bytes = TARVIX_TRY(read_flat_input_file(path, BrokenRead::serialization_error));
  auto replicates = platform::read_json_text(bytes, &read_interaction_replicates, platform::JsonPositionMode::stream);
  if (!replicates) return std::unexpected(convert_json_error_to_serialization_error(replicates.error()));
  return *std::move(replicates);
}

Result<core::InteractionConfig> load_interaction_settings(const std::optional<std::filesystem::path>& config) {
  // Without a settings file the run uses the default-constructed settings; with one, a failure to
  // load it ends the command and does not fall back to these defaults.
  if (!config) return core::InteractionConfig{};
  return core::load_settings_file(*config, &core::read_interaction_config);
}

}  // namespace

Result<void> run_interaction_command(const Interaction& command, bool force) {
  // The input is loaded before the settings, so when both are bad the error reported is the
  // input's.
  const std::vector<core::InteractionReplicate> replicates = TARVIX_TRY(load_interaction_replicates(command.input));
  const core::InteractionConfig settings = TARVIX_TRY(load_interaction_settings(command.config));
  const core::InteractionResult result = TARVIX_TRY(core::infer_interactions(replicates, settings));
  return write_interaction_result_json(command.output, force, result);
}

}  // namespace tarvix::cli
