// Genetic interaction of two mutations from replicate fitness measurements: each replicate's
// fitnesses relative to the wild type, the double mutant's expected fitness under the
// multiplicative model and its deviation from the observed one; per set and condition, the legacy
// group comparison of expected against observed values and a paired t test of the deviations.
// Awkward data never fails the call: an unusable replicate or an untestable group is a warning.
// Thread-safety: runs on the calling thread; keeps no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/diagnostic.hpp"
#include "core/inference/group_comparison.hpp"
#include "core/settings/inference_settings.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// The phenotypes of one replicate; an absent value only makes the replicate unusable.
struct InteractionReplicate {
  std::string set;
  std::string condition;
  std::string replicate;
  std::optional<double> wild_type;
  std::optional<double> primary;
  std::optional<double> secondary;
  std::optional<double> double_mutant;

  friend bool operator==(const InteractionReplicate&, const InteractionReplicate&) = default;
};

// One per replicate; the five values are all present (a usable replicate) or all absent.
struct InteractionRatio {
  std::string set;
  std::string condition;
  std::string replicate;
  std::optional<double> fitness_primary{};
  std::optional<double> fitness_secondary{};
  std::optional<double> expected{};
  std::optional<double> observed{};
  std::optional<double> delta{};  // observed - expected

  friend bool operator==(const InteractionRatio&, const InteractionRatio&) = default;
};

// The one-sample t test of one set and condition's deltas against zero.
struct PairedInference {
  std::string set;
  std::string condition;
  std::uint64_t count = 0;  // usable replicates
  std::optional<double> mean_delta{};
  std::optional<double> t_statistic{};
  std::optional<double> p_value{};

  friend bool operator==(const PairedInference&, const PairedInference&) = default;
};

struct InteractionResult {
  std::vector<InteractionRatio> ratios;               // input order
  std::vector<GroupInference> legacy_inference;       // (set, condition) order
  std::vector<PairedInference> paired_inference;      // (set, condition) order
  std::vector<Diagnostic> diagnostics;                // order of discovery

  friend bool operator==(const InteractionResult&, const InteractionResult&) = default;
};

// Fails only for an alpha outside (0, 1) (checked first) and for a present measurement that is not
// finite, before anything is computed. The replicates' order orders the ratios and the values of
// every test.
Result<InteractionResult> infer_interactions(const std::vector<InteractionReplicate>& replicates,
                                             const InteractionConfig& config);

}  // namespace tarvix::core
