#include <utility>
#include <vector>

#include "cli/commands/flat_commands.hpp"
#include "cli/commands/flat_inputs.hpp"
#include "cli/commands/inference_outputs.hpp"
#include "core/gene_map/gene_map.hpp"
#include "core/inference/small_screen.hpp"
#include "core/settings/inference_settings.hpp"
#include "core/settings/settings_file.hpp"

namespace tarvix::cli {

Result<void> run_small_command(const Small& command, bool force) {
  // Dataset, gene map and settings are read in this order, so a missing settings file is reported only
  // once the data it would apply to has been read.
  const NormalizedInput input = TARVIX_TRY(load_normalized_dataset_input(command.input));
  const std::vector<core::GeneMapEntry> entries = TARVIX_TRY(core::read_gene_map_uncancellable(platform::Location::outside(command.gene_map)));
  const core::SmallScreenConfig settings =
      TARVIX_TRY(core::load_settings_file(command.config, &core::read_small_screen_config));
  const core::SmallScreenResult result = TARVIX_TRY(core::infer_small_screen(input.dataset, entries, settings));
  return write_small_screen_result_json(command.output, force, result);
}

}  // namespace tarvix::cli
