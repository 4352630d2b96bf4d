// The receiver operating characteristic of scored gene pairs: the score thresholds (a fixed grid, or the
// observed scores, with infinite ends in scientific mode), one point per threshold counting how the
// pairs' cosines classify them (a cosine at or above the threshold predicts a positive pair), and the
// trapezoid area under the curve. Pairs without a cosine take part in no count.
// Thread-safety: stateless; runs on the calling thread, which the progress sink is called from.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/domain/gene_profile.hpp"
#include "core/domain/event.hpp"

namespace tarvix::core {

struct RocPoint {
  double threshold = 0.0;
  std::uint64_t true_positive = 0;
  std::uint64_t false_positive = 0;
  std::uint64_t true_negative = 0;
  std::uint64_t false_negative = 0;
  double tpr = 0.0;
  double fpr = 0.0;

  friend bool operator==(const RocPoint&, const RocPoint&) = default;
};

// Strictly ascending in the IEEE total order (so -0.0 and +0.0 stay two thresholds when both occur).
// Historical mode: the 21 grid values -1.0, -0.9, ..., 1.0. Scientific mode: -inf, the grid (or, with
// `unique_score_thresholds`, every distinct defined cosine) and +inf.
std::vector<double> build_roc_thresholds(std::span<const ProfilePair> pairs, bool scientific,
                                         bool unique_score_thresholds);

// One point per threshold, in threshold order, reporting the step evaluate_roc one threshold at a time.
// The caller guarantees at least one positive and one negative pair with a cosine. Fails only with
// Cancelled.
Result<std::vector<RocPoint>> evaluate_roc_points(std::span<const ProfilePair> pairs, std::vector<double> thresholds,
                                                  const AnalysisContext& context);

// The trapezoid area over the points ordered by (fpr, tpr); -0.0 for fewer than two points.
double compute_roc_auc(std::span<const RocPoint> points);

}  // namespace tarvix::core
