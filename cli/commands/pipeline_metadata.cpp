/*
 * Builds the metadata text by turning each part into compact JSON and gluing the pieces together
 * by hand. The two lists go through one template, which cuts them into blocks, has a callback turn
 * each block into a JSON array on the worker pool, and joins the results in block order. The
 * settings are serialized in one piece. The first error met in that order ends the work.
 */
#include "cli/commands/pipeline_metadata.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/output/flat_json.hpp"
#include "core/domain/domain_json.hpp"
#include "platform/workers.hpp"

namespace tarvix::cli {
namespace {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;

// Fixed, so the blocks never depend on the number of threads.
constexpr std::size_t kArrayBlockSize = 512;

// The compact layout writes an array as its elements' texts between brackets, separated by commas, so
// the blocks' texts without their brackets, joined by commas, are the text of the whole array.
template <typename Element, typename BlockValue>
Result<std::string> compact_array_text(std::span<const Element> elements, BlockValue&& block_value) {
  // Rounds up: 1025 elements give (1025 + 511) / 512 = 3 blocks. No elements give no blocks, and
  // the result is "[]".
  const std::size_t block_count = (elements.size() + kArrayBlockSize - 1) / kArrayBlockSize;
  auto texts = platform::WorkerPool::shared_default().map<Result<std::string>>(
      block_count, [&](std::size_t b) -> Result<std::string> {
        const std::size_t first = b * kArrayBlockSize;
        // The last block may be short: with 1025 elements, block 2 starts at 1024 and holds one.
        const auto block = elements.subspan(first, std::min(kArrayBlockSize, elements.size() - first));
        return flat_json_value_text(TARVIX_TRY(block_value(block)));
      });
  std::string text = "[";
  for (std::size_t b = 0; b < block_count; ++b) {
    // Checked in block order after all blocks have run, so the earliest failing block decides the
    // error, whichever worker finished first.
    if (!texts[b]) return std::unexpected(std::move(texts[b]).error());
    const std::string_view block = *texts[b];
    if (b > 0) text += ',';
    // Drops the block's own brackets. No block is empty, so a joining comma always has an element
    // on both sides.
    text += block.substr(1, block.size() - 2);
  }
  text += ']';
  return text;
}

Result<JsonValue> plate_summaries_value(std::span<const core::PlateNormalizationReport> reports) {
  JsonArray summaries;
  summaries.reserve(reports.size());
  for (const core::PlateNormalizationReport& report : reports) {
    JsonObject summary;
    put_json_member(summary, "capped_count", std::uint64_t{report.capped_count});
    put_json_member(summary, "dataset_median", report.dataset_median);
    put_json_member(summary, "edge_corrected", report.edge_corrected);
    put_json_member(summary, "edge_p_value", platform::optional_json_value(report.edge_p_value));
    put_json_member(summary, "plate", core::plate_key_to_json_value(report.plate));
    put_json_member(summary, "pmm", report.pmm);
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

}  // namespace

Result<std::string> normalization_metadata_text(const core::NormalizationRun& run) {
  const std::string diagnostics = TARVIX_TRY(compact_array_text(std::span<const core::Diagnostic>(run.diagnostics),
                                                                core::diagnostics_to_json_value));
  const std::string summaries =
      TARVIX_TRY(compact_array_text(std::span<const core::PlateNormalizationReport>(run.reports), plate_summaries_value));
  // Comes last, so if a diagnostic and the settings both fail, the diagnostic's error is returned.
  const JsonValue config = TARVIX_TRY(core::serialize_normalization_config_value(run.configuration));
  // The keys are literal text here, so nothing sorts them: a new member has to be put in its
  // byte-order place by hand.
  return "{\"config\":" + flat_json_value_text(config) + ",\"diagnostics\":" + diagnostics + ",\"summaries\":" +
         summaries + "}";
}

}  // namespace tarvix::cli
