// Scientific reproducibility of one normalized dataset: every pair of plates that share treatment,
// source plate and batch is correlated position by position (Pearson r with a two-sided p-value), and
// the pairs with at least four matched positions are combined into one correlation through Fisher's
// z, weighted by n - 3. No setting or seed enters it.
// Thread-safety: runs on the calling thread and reads the dataset only; another thread may raise the
// context's flag at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/plate_key.hpp"
#include "core/domain/event.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

struct ScientificReplicatePair {
  TreatmentKey treatment;
  std::string source_plate;
  std::string batch;
  PlateKey first;   // the earlier plate in plate-key order
  PlateKey second;
  std::uint64_t valid_count = 0;  // positions with a value on both plates
  std::optional<double> pearson_r;
  std::optional<double> p_value;

  friend bool operator==(const ScientificReplicatePair&, const ScientificReplicatePair&) = default;
};

struct ScientificReproducibility {
  std::vector<ScientificReplicatePair> pairs;
  std::optional<double> aggregate_r;  // absent when no pair qualifies
  std::uint64_t aggregate_weight = 0;  // sum of n - 3 over the pairs in aggregate_r

  friend bool operator==(const ScientificReproducibility&, const ScientificReproducibility&) = default;
};

// Reports `validate_dataset` and `scientific_reproducibility` (one unit per pair). Pairs come group by
// group in key order (condition, detail, source plate, batch), and within a group of plates sorted by
// key as (P0, P1), (P0, P2), ..., (Pm-2, Pm-1). Fails with the validation's error or Cancelled.
Result<ScientificReproducibility> compute_scientific_reproducibility(const NormalizedDataset& dataset,
                                                                     const AnalysisContext& context);

// Fisher-z weighted mean of the pairs with an r and at least 4 matched positions; r is clamped to
// +-(1 - 2^-52) first so that z stays finite.
void aggregate_scientific_pairs(ScientificReproducibility& result);

}  // namespace tarvix::core
