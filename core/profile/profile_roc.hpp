// Gene profile comparison: do genes that share a cluster have more similar profiles than genes that do
// not? Every pair of comparison genes (genes with both a profile and a cluster) is scored by the cosine
// of their profiles; same-cluster pairs are positive, the others negative. A seeded draw balances the
// two classes, and the balanced pairs give the ROC points and the area under the curve.
// Historical mode (profile quorvane_compatible_v1) classifies every pair and scores only the selected
// ones; in scientific mode (the other profiles) only pairs whose cosine is defined take part.
// Thread-safety: stateless; each call computes wholly on the calling thread, reads the cancellation
// flag (which any thread may raise) and calls the progress sink from that thread; only the pages of a
// large fresh pair list are faulted in by the workers of the calling thread's pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/domain/diagnostic.hpp"
#include "core/domain/gene_profile.hpp"
#include "core/domain/event.hpp"
#include "core/profile/roc.hpp"
#include "core/settings/inference_settings.hpp"
#include "platform/chacha.hpp"

namespace tarvix::core {

struct ProfileRocResult {
  std::vector<ProfilePair> pairs;  // positives, then negatives, each in (first, second) order
  std::vector<RocPoint> roc;       // in threshold order
  double auc = 0.0;
  std::uint64_t seed = 0;
  std::uint64_t positive_count = 0;  // selected positive pairs with a defined cosine
  std::uint64_t negative_count = 0;
  std::vector<Diagnostic> diagnostics;

  friend bool operator==(const ProfileRocResult&, const ProfileRocResult&) = default;
};

// Fails with Cancelled, InvalidConfiguration (profiles of different lengths, or more pairs than memory
// holds), UndefinedStatistic (a non-finite score, or equal class sizes in historical mode), Metadata (a
// gene profiled twice) or InsufficientData (a class without pairs, or without a defined cosine among
// the selected pairs).
Result<ProfileRocResult> compute_profile_roc(std::span<const GeneProfile> profiles,
                                             const GeneClusterAssignments& assignments, const ProfileConfig& config,
                                             const AnalysisContext& context);

// The same, building the pair list in the memory of `room` (whose pairs are dropped): a caller that
// compares one set of profiles after another hands each result's pair list to the next call, so the
// hundreds of megabytes a large screen's pairs take are faulted in once.
Result<ProfileRocResult> compute_profile_roc(std::span<const GeneProfile> profiles,
                                             const GeneClusterAssignments& assignments, const ProfileConfig& config,
                                             const AnalysisContext& context, std::vector<ProfilePair> room);

// The same with a cancellation flag that nothing raises and no progress sink.
Result<ProfileRocResult> compute_profile_roc_with_fresh_cancellation(std::span<const GeneProfile> profiles,
                                                                     const GeneClusterAssignments& assignments,
                                                                     const ProfileConfig& config);

// The cosine of the positions both lists define, each value scaled by the largest shared magnitude;
// in [-1, 1]. Absent for lists of different lengths, a non-finite defined value, no shared position or
// fewer than `minimum_overlap`, an all-zero shared part, or a zero norm.
std::optional<double> cosine_similarity_with_overlap(std::span<const std::optional<double>> a,
                                                     std::span<const std::optional<double>> b,
                                                     std::uint64_t minimum_overlap);

// For class 0 then class 1, `amount` distinct ordinals in ascending order: 0 .. amount - 1 without a
// draw when the class holds exactly `amount` pairs, otherwise a uniform sample of [0, count) drawn from
// `generator`. Requires amount <= each count.
std::array<std::vector<std::uint64_t>, 2> sample_balanced_profile_pairs(std::array<std::uint64_t, 2> class_counts,
                                                                        std::uint64_t amount,
                                                                        platform::ChaCha20& generator);

}  // namespace tarvix::core
