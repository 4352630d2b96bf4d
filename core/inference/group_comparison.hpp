// One-way analysis of variance over labelled groups of measurements, followed by Tukey-Kramer
// comparisons of every pair of groups, each with a studentized-range p value and a simultaneous
// confidence interval for the difference of the two means. A comparison that cannot be made gives
// no result; a lack of residual variance and an interval beyond double precision are reported as
// warning diagnostics.
// Thread-safety: runs on the calling thread; the quantile cache it is lent must not be used by
// another thread during the call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/diagnostic.hpp"
#include "core/inference/studentized_range.hpp"

namespace tarvix::core {

// Measurements by group label, in bytewise label order: the order of the result's labels and pairs.
using LabelledGroups = std::map<std::string, std::vector<double>>;

// One Tukey-Kramer pair; `first` is the label that comes earlier in label order.
struct GroupComparison {
  std::string first;
  std::string second;
  double p_adjusted = 0.0;
  double mean_difference = 0.0;  // mean of `first` minus mean of `second`
  double confidence_low = 0.0;
  double confidence_high = 0.0;
  std::uint64_t first_n = 0;
  std::uint64_t second_n = 0;
  bool involves_reference = false;

  friend bool operator==(const GroupComparison&, const GroupComparison&) = default;
};

struct GroupInference {
  std::string key;
  std::vector<std::string> labels;
  double anova_f = 0.0;
  double anova_p = 0.0;
  std::vector<GroupComparison> comparisons;  // (1, 2), (1, 3), ..., (k - 1, k) by label position

  friend bool operator==(const GroupInference&, const GroupInference&) = default;
};

// Compares the groups under the name `key`. `reference` only marks the pairs that involve it; it
// need not be one of the labels. Callers guarantee 0 < alpha < 1; the intervals have level
// 1 - alpha. Nothing for fewer than two groups, an empty group or a non-finite value; nothing and
// one INSUFFICIENT_DATA warning appended to `diagnostics` when there is no residual variance. When
// the critical value at 1 - alpha is out of double precision's reach, every interval is unbounded
// (infinite limits) and each pair gets an INSUFFICIENT_DATA warning naming it.
std::optional<GroupInference> compare_groups_anova_tukey(std::string key, LabelledGroups groups,
                                                         std::string_view reference, double alpha,
                                                         std::vector<Diagnostic>& diagnostics,
                                                         StudentizedRangeQuantileCache& cache);

// One group of a comparison whose order and reference the caller decides: for callers whose groups
// are told apart by more than their label text, so two groups may share a label.
struct ComparedGroup {
  std::string label;
  std::vector<double> values;
  bool is_reference = false;
};

// compare_groups_anova_tukey over groups in the given order; a pair involves the reference when
// either of its groups is marked as such.
std::optional<GroupInference> compare_ordered_groups_anova_tukey(std::string key, std::vector<ComparedGroup> groups,
                                                                 double alpha, std::vector<Diagnostic>& diagnostics,
                                                                 StudentizedRangeQuantileCache& cache);

}  // namespace tarvix::core
