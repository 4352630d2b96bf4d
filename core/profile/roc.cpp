#include "core/profile/roc.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "core/analysis/numeric.hpp"
#include "core/analysis/rank.hpp"

namespace tarvix::core {
namespace {

// Written as decimals so each is the double nearest to k/10 (0.3 is not 0.1 + 0.1 + 0.1).
constexpr std::array<double, 21> kThresholdGrid = {-1.0, -0.9, -0.8, -0.7, -0.6, -0.5, -0.4, -0.3, -0.2, -0.1, 0.0,
                                                   0.1,  0.2,  0.3,  0.4,  0.5,  0.6,  0.7,  0.8,  0.9,  1.0};

// The defined cosines of one class, ascending, so that the count at or above any threshold is one search.
struct ClassScores {
  std::vector<double> positive;
  std::vector<double> negative;
};

ClassScores sorted_class_scores(std::span<const ProfilePair> pairs) {
  ClassScores scores;
  const auto positives = static_cast<std::size_t>(
      std::count_if(pairs.begin(), pairs.end(), [](const ProfilePair& pair) { return pair.cosine && pair.same_cluster; }));
  const auto defined = static_cast<std::size_t>(
      std::count_if(pairs.begin(), pairs.end(), [](const ProfilePair& pair) { return pair.cosine.has_value(); }));
  scores.positive.reserve(positives);
  scores.negative.reserve(defined - positives);
  for (const auto& pair : pairs) {
    if (!pair.cosine) continue;
    (pair.same_cluster ? scores.positive : scores.negative).push_back(*pair.cosine);
  }
  // Sorted in the total order, which puts -0.0 before +0.0; both tie against a threshold, so the
  // searches below count as in any other ascending order of the same values.
  std::vector<std::int64_t> keys;
  std::vector<std::int64_t> scratch;
  radix_sort_total_order(scores.positive, keys, scratch);
  radix_sort_total_order(scores.negative, keys, scratch);
  return scores;
}

std::uint64_t count_at_or_above(const std::vector<double>& ascending, double threshold) {
  const auto first_reaching = std::lower_bound(ascending.begin(), ascending.end(), threshold);
  return static_cast<std::uint64_t>(ascending.end() - first_reaching);
}

// The point of a threshold from the cosines of each class reaching it, out of each class's defined ones.
RocPoint rates_of(double threshold, std::uint64_t positives_reaching, std::uint64_t positives,
                  std::uint64_t negatives_reaching, std::uint64_t negatives) {
  RocPoint point;
  point.threshold = threshold;
  point.true_positive = positives_reaching;
  point.false_negative = positives - point.true_positive;
  point.false_positive = negatives_reaching;
  point.true_negative = negatives - point.false_positive;
  point.tpr = static_cast<double>(point.true_positive) /
              static_cast<double>(point.true_positive + point.false_negative);
  point.fpr = static_cast<double>(point.false_positive) /
              static_cast<double>(point.false_positive + point.true_negative);
  return point;
}

RocPoint roc_point_at(const ClassScores& scores, double threshold) {
  return rates_of(threshold, count_at_or_above(scores.positive, threshold), scores.positive.size(),
                  count_at_or_above(scores.negative, threshold), scores.negative.size());
}

// A few thresholds (the grid) are counted in one pass over the cosines instead of a sort: each cosine
// falls in the bucket of the thresholds it reaches, and a threshold is reached by the cosines of the
// buckets above it. The counts are those of the searches above, for thresholds in any order.
constexpr std::size_t kFewThresholds = 64;

struct ThresholdBuckets {
  std::vector<double> ascending;  // the thresholds, sorted
  std::vector<std::uint64_t> positive;  // per bucket: cosines that reach exactly the first b thresholds
  std::vector<std::uint64_t> negative;
};

// Absent when a threshold or a cosine is NaN, which only the searches over sorted cosines count.
std::optional<ThresholdBuckets> bucket_class_scores(std::span<const ProfilePair> pairs, std::span<const double> thresholds) {
  if (std::any_of(thresholds.begin(), thresholds.end(), [](double t) { return std::isnan(t); })) return std::nullopt;
  ThresholdBuckets buckets;
  buckets.ascending.assign(thresholds.begin(), thresholds.end());
  std::sort(buckets.ascending.begin(), buckets.ascending.end());
  buckets.positive.assign(thresholds.size() + 1, 0);
  buckets.negative.assign(thresholds.size() + 1, 0);
  for (const ProfilePair& pair : pairs) {
    if (!pair.cosine) continue;
    const double cosine = *pair.cosine;
    if (std::isnan(cosine)) return std::nullopt;
    const auto reached = std::upper_bound(buckets.ascending.begin(), buckets.ascending.end(), cosine) -
                         buckets.ascending.begin();
    ++(pair.same_cluster ? buckets.positive : buckets.negative)[static_cast<std::size_t>(reached)];
  }
  // Suffix sums: entry b becomes the cosines that reach at least b thresholds.
  for (std::size_t b = thresholds.size(); b-- > 0;) {
    buckets.positive[b] += buckets.positive[b + 1];
    buckets.negative[b] += buckets.negative[b + 1];
  }
  return buckets;
}

RocPoint roc_point_at(const ThresholdBuckets& buckets, double threshold) {
  // A cosine is at or above the threshold exactly when it reaches every threshold up to it.
  const auto up_to = static_cast<std::size_t>(
      std::upper_bound(buckets.ascending.begin(), buckets.ascending.end(), threshold) - buckets.ascending.begin());
  return rates_of(threshold, buckets.positive[up_to], buckets.positive[0], buckets.negative[up_to],
                  buckets.negative[0]);
}

}  // namespace

std::vector<double> build_roc_thresholds(std::span<const ProfilePair> pairs, bool scientific,
                                         bool unique_score_thresholds) {
  std::vector<double> thresholds;
  if (scientific && unique_score_thresholds) {
    thresholds.reserve(pairs.size() + 2);
    for (const auto& pair : pairs)
      if (pair.cosine) thresholds.push_back(*pair.cosine);
  } else {
    thresholds.assign(kThresholdGrid.begin(), kThresholdGrid.end());
  }
  if (scientific) {
    thresholds.push_back(std::numeric_limits<double>::infinity());
    thresholds.push_back(-std::numeric_limits<double>::infinity());
  }
  std::vector<std::int64_t> keys;
  std::vector<std::int64_t> scratch;
  radix_sort_total_order(thresholds, keys, scratch);
  const auto same_bits = [](double a, double b) { return total_order_key(a) == total_order_key(b); };
  thresholds.erase(std::unique(thresholds.begin(), thresholds.end(), same_bits), thresholds.end());
  return thresholds;
}

Result<std::vector<RocPoint>> evaluate_roc_points(std::span<const ProfilePair> pairs, std::vector<double> thresholds,
                                                  const AnalysisContext& context) {
  TARVIX_TRY(check_cancelled(context.cancel));
  auto progress = start_analysis_progress(context, AnalysisStep::evaluate_roc, thresholds.size());
  TARVIX_TRY(check_cancelled(context.cancel));

  std::optional<ThresholdBuckets> buckets;
  if (thresholds.size() <= kFewThresholds) buckets = bucket_class_scores(pairs, thresholds);
  const ClassScores scores = buckets ? ClassScores{} : sorted_class_scores(pairs);
  std::vector<RocPoint> points;
  points.reserve(thresholds.size());
  for (const double threshold : thresholds) {
    TARVIX_TRY(check_cancelled(context.cancel));
    points.push_back(buckets ? roc_point_at(*buckets, threshold) : roc_point_at(scores, threshold));
    advance_analysis_progress(progress, 1);
  }
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  return points;
}

double compute_roc_auc(std::span<const RocPoint> points) {
  if (points.size() < 2) return -0.0;
  std::vector<RocPoint> ordered(points.begin(), points.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const RocPoint& a, const RocPoint& b) {
    if (total_order_key(a.fpr) != total_order_key(b.fpr)) return total_order_key(a.fpr) < total_order_key(b.fpr);
    return total_order_key(a.tpr) < total_order_key(b.tpr);
  });
  double area = -0.0;
  for (std::size_t k = 1; k < ordered.size(); ++k)
    area += (ordered[k].fpr - ordered[k - 1].fpr) * ((ordered[k - 1].tpr + ordered[k].tpr) * 0.5);
  return area;
}

}  // namespace tarvix::core
