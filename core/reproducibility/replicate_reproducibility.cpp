#include "core/reproducibility/replicate_reproducibility.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <set>
#include <string_view>

#include "core/domain/plate_key.hpp"
#include "core/analysis/numeric.hpp"
#include "core/analysis/parallel_step.hpp"
#include "platform/chacha.hpp"
#include "platform/distributions.hpp"

namespace tarvix::core {
namespace {

struct Pool {
  std::vector<double> x;
  std::vector<double> y;
};

Result<Pool> match_replicates(const DatasetData& data, const AnalysisContext& context) {
  const ReplicatePlateIndex plates = index_replicate_plates(data);
  const std::vector<std::string_view>& labels = plates.labels;
  const ReplicatePlateIndex::Groups& index = plates.groups;
  const std::uint64_t label_count = labels.size();
  const std::uint64_t label_pairs = label_count == 0 ? 0 : (label_count - 1) * label_count / 2;

  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress =
      start_analysis_progress(context, AnalysisStep::match_replicates, label_pairs * index.size());
  TARVIX_TRY(check_cancelled(context.cancel));

  Pool pool;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t j = i + 1; j < labels.size(); ++j) {
      for (const auto& [group, plates_by_label] : index) {
        TARVIX_TRY(check_cancelled(context.cancel));
        const auto first = plates_by_label.find(labels[i]);
        const auto second = plates_by_label.find(labels[j]);
        if (first != plates_by_label.end() && second != plates_by_label.end()) {
          // Every plate of one label meets every plate of the other, across batches.
          for (const Plate* a : first->second)
            for (const Plate* b : second->second) append_matched_values(*a, *b, pool.x, pool.y);
        }
        advance_analysis_progress(progress, 1);
      }
    }
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  return pool;
}

std::optional<double> clamp_correlation(double r) { return std::min(1.0, std::max(-1.0, r)); }

}  // namespace

ReplicatePlateIndex index_replicate_plates(const DatasetData& data) {
  std::set<std::string_view, ReplicateLabelLess> label_set;
  ReplicatePlateIndex index;
  for (const Plate& plate : data.plates) {
    label_set.insert(plate.key.replicate.text);
    index.groups[ReplicateGroupKey{&plate.key}][plate.key.replicate.text].push_back(&plate);
  }
  index.labels.assign(label_set.begin(), label_set.end());
  return index;
}

void append_matched_values(const Plate& a, const Plate& b, std::vector<double>& x, std::vector<double>& y) {
  if (a.dimensions != b.dimensions) return;
  const std::size_t positions = std::min(a.values.size(), b.values.size());
  for (std::size_t k = 0; k < positions; ++k) {
    if (a.values[k] && b.values[k]) {
      x.push_back(*a.values[k]);
      y.push_back(*b.values[k]);
    }
  }
}

std::optional<double> pearson_correlation(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  if (n < 2 || y.size() != n) return std::nullopt;
  double sum_x = -0.0;
  double sum_y = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum_x += x[i];
    sum_y += y[i];
  }
  const double mean_x = sum_x / static_cast<double>(n);
  const double mean_y = sum_y / static_cast<double>(n);
  double sxx = -0.0;
  double syy = -0.0;
  double sxy = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mean_x;
    const double dy = y[i] - mean_y;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double spread = sxx * syy;
  if (!(spread > 0.0)) return std::nullopt;
  return clamp_correlation(sxy / std::sqrt(spread));
}

std::optional<double> pearson_p_value(std::optional<double> r, std::uint64_t n) {
  if (!r || n < 3) return std::nullopt;
  const double magnitude = std::fabs(*r);
  if (magnitude >= 1.0) return 0.0;
  const auto degrees = static_cast<double>(n - 2);
  const double t = magnitude * std::sqrt(degrees / (1.0 - *r * *r));
  const double p = 2.0 * (1.0 - platform::student_t_cdf(t, degrees));
  return std::min(1.0, std::max(0.0, p));
}

std::optional<double> bootstrap_resample_correlation(std::span<const double> x, std::span<const double> y,
                                                     std::uint64_t resample_seed) {
  const std::size_t n = x.size();
  if (n < 2 || y.size() != n) return std::nullopt;
  platform::ChaCha20 generator = platform::ChaCha20::from_seed(resample_seed);
  // The five sums build up while drawing; no resampled copy of the pool is made.
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t draw = 0; draw < n; ++draw) {
    const std::uint64_t index = generator.uniform_index(n);
    const double a = x[index];
    const double b = y[index];
    sx += a;
    sy += b;
    sxy += a * b;
    sxx += a * a;
    syy += b * b;
  }
  const auto count = static_cast<double>(n);
  const double numerator = count * sxy - sx * sy;
  const double spread = (count * sxx - sx * sx) * (count * syy - sy * sy);
  if (!(spread > 0.0)) return std::nullopt;
  return clamp_correlation(numerator / std::sqrt(spread));
}

Result<std::vector<std::optional<double>>> run_bootstrap_resamples(std::span<const double> x,
                                                                   std::span<const double> y, std::uint64_t seed,
                                                                   const AnalysisContext& context) {
  const std::size_t count = x.size() >= 2 ? kBootstrapResamples : 0;
  return run_parallel_step<std::optional<double>>(
      context, AnalysisStep::bootstrap_reproducibility, count,
      [&](std::size_t i, AnalysisProgress& progress) -> Result<std::optional<double>> {
        const std::uint64_t resample_seed = seed + std::uint64_t{i} * 0x9E3779B97F4A7C15ULL;  // wraps mod 2^64
        const std::optional<double> r = bootstrap_resample_correlation(x, y, resample_seed);
        advance_analysis_progress(progress, 1);
        return r;
      });
}

Result<ReproducibilityStatistics> compute_replicate_reproducibility(const NormalizedDataset& dataset,
                                                                    std::uint64_t seed,
                                                                    const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  TARVIX_TRY(validate_dataset_with_progress(dataset.data, context));
  const Pool pool = TARVIX_TRY(match_replicates(dataset.data, context));
  const std::optional<double> r = pearson_correlation(pool.x, pool.y);

  const auto resamples = TARVIX_TRY(run_bootstrap_resamples(pool.x, pool.y, seed, context));
  std::vector<double> defined;
  for (const auto& correlation : resamples)
    if (correlation) defined.push_back(*correlation);
  std::sort(defined.begin(), defined.end(), TotalOrderLess{});

  ReproducibilityStatistics statistics;
  statistics.observation_count = pool.x.size();
  statistics.pearson_r = r;
  statistics.p_value = pearson_p_value(r, pool.x.size());
  statistics.ci95_low = quantile_linear(defined, 0.025);
  statistics.ci95_high = quantile_linear(defined, 0.975);
  statistics.seed = seed;
  return statistics;
}

}  // namespace tarvix::core
