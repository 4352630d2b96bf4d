// Small-screen inference: every gene mapped on the plates of a normalized dataset relative to a
// reference (the wild-type gene on the same plate, or the same gene on the plates of a control
// condition or treatment), as one ratio per gene and plate and one per mapped position, and groups
// of those ratios compared by one-way ANOVA with Tukey-Kramer pairs. Treatments are told apart by
// their condition and detail; their text labels are only rendered for the result.
// Thread-safety: runs on the calling thread; reads no file and keeps no state between calls.
#pragma once

#include "core/gene_map/plate_gene_lookup.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/domain/diagnostic.hpp"
#include "core/domain/plate_key.hpp"
#include "core/gene_map/gene_map.hpp"
#include "core/inference/group_comparison.hpp"
#include "core/settings/inference_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// The condition itself without a detail; with one, the compact JSON array of the two texts:
// ("A", "x") gives ["A","x"].
std::string format_small_screen_label_pair(std::string_view condition, const std::optional<std::string>& detail);

// One gene on one plate: its plate mean over the reference; present only when finite.
struct SmallScreenAggregateRatio {
  PlateKey plate;
  std::string gene;
  std::optional<double> ratio;

  friend bool operator==(const SmallScreenAggregateRatio&, const SmallScreenAggregateRatio&) = default;
};

// One mapped position of one plate: its value over the reference; present only when finite.
struct SmallScreenObservationRatio {
  PlateKey plate;
  std::string gene;
  Coordinate coordinate;
  std::optional<double> ratio;

  friend bool operator==(const SmallScreenObservationRatio&, const SmallScreenObservationRatio&) = default;
};

struct SmallScreenResult {
  std::vector<SmallScreenAggregateRatio> aggregate_ratios;      // by plate key, then gene
  std::vector<SmallScreenObservationRatio> observation_ratios;  // by plate key, gene, row, column
  std::vector<GroupInference> inference;                        // by group-set key
  std::vector<Diagnostic> diagnostics;                          // order of discovery
  SmallScreenConfig config;                                     // the settings used

  friend bool operator==(const SmallScreenResult&, const SmallScreenResult&) = default;
};

// Fails only for data that does not validate (its error, tested first) and for an alpha outside
// (0, 1); a missing or zero reference is a warning per plate and gene, with absent ratios.
Result<SmallScreenResult> infer_small_screen(const NormalizedDataset& dataset, std::span<const GeneMapEntry> entries,
                                             const SmallScreenConfig& config);

}  // namespace tarvix::core
