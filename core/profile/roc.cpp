#include "core/profile/roc.hpp"

#include <algorithm>
#include <array>
#include <limits>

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

RocPoint roc_point_at(const ClassScores& scores, double threshold) {
  RocPoint point;
  point.threshold = threshold;
  point.true_positive = count_at_or_above(scores.positive, threshold);
  point.false_negative = scores.positive.size() - point.true_positive;
  point.false_positive = count_at_or_above(scores.negative, threshold);
  point.true_negative = scores.negative.size() - point.false_positive;
  point.tpr = static_cast<double>(point.true_positive) /
              static_cast<double>(point.true_positive + point.false_negative);
  point.fpr = static_cast<double>(point.false_positive) /
              static_cast<double>(point.false_positive + point.true_negative);
  return point;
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

  const ClassScores scores = sorted_class_scores(pairs);
  std::vector<RocPoint> points;
  points.reserve(thresholds.size());
  for (const double threshold : thresholds) {
    TARVIX_TRY(check_cancelled(context.cancel));
    points.push_back(roc_point_at(scores, threshold));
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
