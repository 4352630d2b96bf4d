/*
 * Runs a one-way analysis of variance and then a Tukey-Kramer comparison of every pair of groups.
 * The map-based entry only marks the reference label and passes its groups, in label order, to the
 * ordered entry, which does the arithmetic. There the input is checked first, then the sums of
 * squares give one residual mean square and one critical value, which all pairs share. Labels,
 * values, means and reference marks lie in parallel vectors, so one index names the same group in
 * each.
 */
#include "core/inference/group_comparison.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/analysis/numeric.hpp"
#include "platform/distributions.hpp"

namespace tarvix::core {
namespace {

// The empty case needs its own test, because all_of is true over an empty range.
bool usable_group(std::span<const double> values) {
  return !values.empty() && std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
}

// The compensated mean of finite values can only fail to be finite by overflowing; as an
// infinity it then makes the sums of squares non-finite, which the caller reports.
double group_mean(std::span<const double> values) {
  return compensated_mean(values).value_or(std::numeric_limits<double>::infinity());
}

// Squares are taken about the mean passed in, so an infinite mean carries through to a non-finite
// sum. For 1, 2, 3 about 2 the result is 1 + 0 + 1 = 2.
double sum_of_squared_deviations(std::span<const double> values, double mean) {
  double sum = 0.0;
  for (const double x : values) sum += (x - mean) * (x - mean);
  return sum;
}

struct SumsOfSquares {
  double between = 0.0;
  double within = 0.0;
};

// `means` must run parallel to `groups`. For {1, 3} and {5, 7} the means are 2 and 6 and the grand
// mean 4, so between is 2 * 4 + 2 * 4 = 16 and within is 2 + 2 = 4.
SumsOfSquares sums_of_squares(const std::vector<std::vector<double>>& groups, const std::vector<double>& means,
                              double grand_mean) {
  SumsOfSquares sums;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const double offset = means[i] - grand_mean;
    sums.between += static_cast<double>(groups[i].size()) * (offset * offset);
    sums.within += sum_of_squared_deviations(groups[i], means[i]);
  }
  return sums;
}

}  // namespace

std::optional<GroupInference> compare_groups_anova_tukey(std::string key, LabelledGroups groups,
                                                         std::string_view reference, double alpha,
                                                         std::vector<Diagnostic>& diagnostics,
                                                         StudentizedRangeQuantileCache& cache) {
  std::vector<ComparedGroup> ordered;
  ordered.reserve(groups.size());
  // The map's key is const, so the label is copied while the values are moved.
  for (auto& [label, list] : groups) {
    const bool is_reference = label == reference;
    ordered.push_back(ComparedGroup{label, std::move(list), is_reference});
  }
  return compare_ordered_groups_anova_tukey(std::move(key), std::move(ordered), alpha, diagnostics, cache);
}

std::optional<GroupInference> compare_ordered_groups_anova_tukey(std::string key, std::vector<ComparedGroup> groups,
                                                                 double alpha, std::vector<Diagnostic>& diagnostics,
                                                                 StudentizedRangeQuantileCache& cache) {
  // This also keeps group_count - 1, a divisor in the F ratio, above zero.
  if (groups.size() < 2) return std::nullopt;
  std::vector<std::string> labels;
  std::vector<std::vector<double>> values;
  std::vector<bool> is_reference;
  labels.reserve(groups.size());
  values.reserve(groups.size());
  for (auto& group : groups) {
    labels.push_back(std::move(group.label));
    values.push_back(std::move(group.values));
    is_reference.push_back(group.is_reference);
  }
  // Past this test each group holds at least one value, so value_count is never below group_count
  // and their unsigned difference cannot wrap.
  if (!std::all_of(values.begin(), values.end(), [](const auto& list) { return usable_group(list); }))
    return std::nullopt;

  std::vector<double> means;
  std::vector<double> all_values;
  for (const auto& list : values) {
    means.push_back(group_mean(list));
    all_values.insert(all_values.end(), list.begin(), list.end());
  }
  // The grand mean is taken over the pooled values, not over the group means: {1} and {3, 5} give
  // 3, not 2.5.
  const SumsOfSquares sums = sums_of_squares(values, means, group_mean(all_values));
  const std::uint64_t group_count = values.size();
  const std::uint64_t value_count = all_values.size();
  // One value per group leaves zero residual degrees, and groups that are each constant leave a
  // zero sum within. Both would be divisors below, so they are turned away before any division.
  if (!std::isfinite(sums.within) || !std::isfinite(sums.between) || value_count == group_count ||
      sums.within <= 0.0) {
    diagnostics.push_back(new_warning_diagnostic(
        DiagnosticCode::INSUFFICIENT_DATA, fmt::format("ANOVA/Tukey skipped for {}: no residual variance", key)));
    return std::nullopt;
  }

  // With sums 16 and 4 from two groups of two, there are 2 residual degrees, a mean square of 2
  // and F = (16 / 1) / 2 = 8.
  const std::uint64_t residual_degrees = value_count - group_count;
  const double mean_square_within = sums.within / static_cast<double>(residual_degrees);
  const double f = (sums.between / static_cast<double>(group_count - 1)) / mean_square_within;
  const double f_p =
      1.0 - platform::fisher_f_cdf(f, static_cast<double>(group_count - 1), static_cast<double>(residual_degrees));
  // The critical value depends on alpha, the group count and the residual degrees but not on the
  // pair, so one lookup serves the whole loop.
  const double critical = studentized_range_quantile(1.0 - alpha, group_count, residual_degrees, cache);

  std::vector<GroupComparison> comparisons;
  comparisons.reserve(group_count * (group_count - 1) / 2);
  for (std::size_t i = 0; i < group_count; ++i) {
    // Starting at i + 1 takes each pair once and in position order, k * (k - 1) / 2 in all.
    for (std::size_t j = i + 1; j < group_count; ++j) {
      const double first_n = static_cast<double>(values[i].size());
      const double second_n = static_cast<double>(values[j].size());
      const double difference = means[i] - means[j];
      // Both group sizes enter, so unequal groups are allowed. With a mean square of 2 and two
      // values in each group this is sqrt(1 * (0.5 + 0.5)) = 1, and means 2 and 6 give q = 4.
      const double standard_error = std::sqrt((mean_square_within / 2.0) * (1.0 / second_n + 1.0 / first_n));
      const double q = std::fabs(difference) / standard_error;
      const double half_width = standard_error * critical;
      // Labels are copied because later pairs need them again. The clamp keeps rounding in the
      // distribution function from pushing the p value outside 0 to 1.
      comparisons.push_back(GroupComparison{
          .first = labels[i],
          .second = labels[j],
          .p_adjusted = std::clamp(1.0 - studentized_range_cdf(q, group_count, residual_degrees), 0.0, 1.0),
          .mean_difference = difference,
          .confidence_low = difference - half_width,
          .confidence_high = difference + half_width,
          .first_n = values[i].size(),
          .second_n = values[j].size(),
          .involves_reference = is_reference[i] || is_reference[j],
      });
      // At an alpha so small that 1 - alpha lies beyond what the distribution function resolves,
      // the interval is unbounded; its limits are written as null and the reader is told why.
      if (!std::isfinite(critical))
        diagnostics.push_back(new_warning_diagnostic(
            DiagnosticCode::INSUFFICIENT_DATA,
            fmt::format("Tukey-Kramer confidence limits undefined for {}: {} vs {}: the critical value lies beyond "
                        "double precision",
                        key, labels[i], labels[j])));
    }
  }
  // The key and labels can be moved only here, since the warnings above still format them.
  return GroupInference{
      .key = std::move(key),
      .labels = std::move(labels),
      .anova_f = f,
      .anova_p = f_p,
      .comparisons = std::move(comparisons),
  };
}

}  // namespace tarvix::core
