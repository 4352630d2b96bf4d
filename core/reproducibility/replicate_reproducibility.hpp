// Replicate reproducibility of one normalized dataset: values at the same position of plates that
// share condition, detail and source plate under different replicate labels are pooled into (x, y)
// pairs over the whole dataset (x from the lower label, bytewise), then correlated, with a two-sided
// p-value and a 95 % percentile interval from 100 seeded bootstrap resamples of the pool.
// Thread-safety: the computation reads the dataset only. The resamples run on the worker pool the
// caller runs in; each owns its generator, so the result is bit-identical for every thread count.
// Events may reach the sink from worker threads, one at a time.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/domain/event.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

inline constexpr std::uint64_t kBootstrapResamples = 100;

// One pooled observation: the lower label's value and the other label's, side by side so that a
// resample's draw reads one cache line.
struct alignas(16) MatchedPair {
  double x = 0.0;
  double y = 0.0;
};

struct ReproducibilityStatistics {
  std::uint64_t observation_count = 0;  // pooled pairs
  std::optional<double> pearson_r;
  std::optional<double> p_value;
  std::optional<double> ci95_low;   // 2.5 % quantile of the defined resample correlations
  std::optional<double> ci95_high;  // 97.5 % quantile
  std::uint64_t bootstrap_resamples = kBootstrapResamples;  // also when none was drawn
  std::uint64_t seed = 0;

  friend bool operator==(const ReproducibilityStatistics&, const ReproducibilityStatistics&) = default;
};

// Reports `validate_dataset`, `match_replicates` (one unit per label pair and replicate group) and
// `bootstrap_reproducibility` (one unit per resample). Fails with the validation's error or Cancelled.
Result<ReproducibilityStatistics> compute_replicate_reproducibility(const NormalizedDataset& dataset,
                                                                    std::uint64_t seed,
                                                                    const AnalysisContext& context);

struct BranchReproducibility {
  ReproducibilityStatistics before;  // the original dataset's
  ReproducibilityStatistics after;   // the curated dataset's
};

// Both datasets' statistics under one seed, as compute_replicate_reproducibility gives each, with the
// same steps reported in the same order (the original's first). One pool serves both. Where the curated
// pool holds the very bits of the original's (nothing was excluded and renormalizing changed no value),
// the original's resamples are taken instead of being drawn again: they depend on nothing else.
Result<BranchReproducibility> compute_branch_reproducibility(const NormalizedDataset& original,
                                                             const NormalizedDataset& curated, std::uint64_t seed,
                                                             const AnalysisContext& context);

// Condition, detail and source plate of a plate key (the batch left out), ordered by condition,
// detail (absent first) and source plate, texts bytewise; a view into the dataset.
struct ReplicateGroupKey {
  const PlateKey* key = nullptr;

  friend std::strong_ordering operator<=>(const ReplicateGroupKey& a, const ReplicateGroupKey& b) {
    if (const auto order = a.key->condition <=> b.key->condition; order != 0) return order;
    if (const auto order = compare_detail(a.key->detail, b.key->detail); order != 0) return order;
    return a.key->source_plate <=> b.key->source_plate;
  }
  friend bool operator==(const ReplicateGroupKey& a, const ReplicateGroupKey& b) { return (a <=> b) == 0; }
};

struct ReplicateLabelLess {
  bool operator()(std::string_view a, std::string_view b) const { return compare_text(a, b) < 0; }
};

// The plates of a dataset grouped for matching, built once per dataset: the distinct replicate labels
// in bytewise order, and per treatment group per label the plates in dataset order (they differ only
// in batch). Views into the dataset, valid while it lives unchanged.
struct ReplicatePlateIndex {
  using PlatesByLabel = std::map<std::string_view, std::vector<const Plate*>, ReplicateLabelLess>;
  using Groups = std::map<ReplicateGroupKey, PlatesByLabel>;

  std::vector<std::string_view> labels;
  Groups groups;
};

ReplicatePlateIndex index_replicate_plates(const DatasetData& data);

// An empty pool with room for `capacity` pairs, its pages asked to be huge and faulted in by the workers
// of the pool the calling thread works in: the resamples read it at random, and with small pages nearly
// every draw would also miss the address translation.
std::vector<MatchedPair> make_matched_pool(std::size_t capacity);

// The 100 resample correlations in resample order (absent where undefined), each drawn with
// replacement from the pool by its own generator seeded with seed + i x 0x9E3779B97F4A7C15. Starts,
// advances and finishes `bootstrap_reproducibility`. Fails with the first recorded error.
Result<std::vector<std::optional<double>>> run_bootstrap_resamples(std::span<const MatchedPair> pool,
                                                                   std::uint64_t seed, const AnalysisContext& context);

// The correlation of one resample (pool drawn with replacement by the seed's generator), from raw
// moments added in draw order; absent for fewer than 2 pairs or without spread.
std::optional<double> bootstrap_resample_correlation(std::span<const MatchedPair> pool, std::uint64_t resample_seed);

// Appends the values of the positions present on both plates, in row-major order, a's to x and b's to
// y; plates of different dimensions add nothing.
void append_matched_values(const Plate& a, const Plate& b, std::vector<double>& x, std::vector<double>& y);
// The same values as pairs.
void append_matched_pairs(const Plate& a, const Plate& b, std::vector<MatchedPair>& pairs);

// Pearson r from centered sums, each a plain left-to-right sum starting from -0.0, clamped to
// [-1, 1]; absent for fewer than 2 pairs, lists of different lengths, or sxx x syy not above 0.
std::optional<double> pearson_correlation(std::span<const double> x, std::span<const double> y);
// The same over pairs, with the same sums.
std::optional<double> pearson_correlation(std::span<const MatchedPair> pairs);

// Two-sided p-value of r over n pairs from Student's t with n - 2 degrees of freedom; absent for an
// absent r or n < 3, 0 when |r| >= 1.
std::optional<double> pearson_p_value(std::optional<double> r, std::uint64_t n);

}  // namespace tarvix::core
