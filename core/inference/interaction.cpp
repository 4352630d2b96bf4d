/*
 * Turns replicate measurements into fitness ratios and tests, for each set and condition, whether
 * the observed double mutant departs from the product of the single mutants. Input is checked as a
 * whole first, then each replicate gives one ratio row, and only when all rows exist are they
 * grouped by pointer and handed to the chosen tests. Unusable replicates stay in the ratio list
 * with absent values, and both tests skip them.
 */
#include "core/inference/interaction.hpp"

#include <cmath>
#include <map>
#include <utility>

#include "core/analysis/numeric.hpp"
#include "platform/distributions.hpp"

namespace tarvix::core {
namespace {

// Absence passes here: it makes one replicate unusable later, while a present NaN or infinity
// fails the whole call.
bool finite_when_present(const std::optional<double>& value) { return !value || std::isfinite(*value); }

bool all_measurements_finite(const InteractionReplicate& replicate) {
  return finite_when_present(replicate.wild_type) && finite_when_present(replicate.primary) &&
         finite_when_present(replicate.secondary) && finite_when_present(replicate.double_mutant);
}

// The five values of a usable replicate; nothing when the wild type is absent or zero, a genotype is
// absent or any of the five is not finite.
struct Fitness {
  double primary;
  double secondary;
  double expected;
  double observed;
  double delta;
};

// With wild type 2 and the other three measurements 1, the fitnesses are 0.5 and 0.5, expected is
// 0.25, observed 0.5 and delta 0.25.
std::optional<Fitness> fitness_of(const InteractionReplicate& replicate) {
  if (!replicate.wild_type || *replicate.wild_type == 0.0 || !replicate.primary || !replicate.secondary ||
      !replicate.double_mutant)
    return std::nullopt;
  const double wild_type = *replicate.wild_type;
  Fitness fitness{};
  fitness.primary = *replicate.primary / wild_type;
  fitness.secondary = *replicate.secondary / wild_type;
  fitness.expected = fitness.primary * fitness.secondary;
  fitness.observed = *replicate.double_mutant / wild_type;
  fitness.delta = fitness.observed - fitness.expected;
  // Finite measurements can still overflow in the quotients or the product, as 1e200 * 1e200 does,
  // so the derived values are tested again.
  for (const double value : {fitness.primary, fitness.secondary, fitness.expected, fitness.observed, fitness.delta})
    if (!std::isfinite(value)) return std::nullopt;
  return fitness;
}

// The row starts with its identity and five absent values, so an unusable replicate still gets a
// row at its input position.
InteractionRatio ratio_of(const InteractionReplicate& replicate, const std::optional<Fitness>& fitness) {
  InteractionRatio ratio{.set = replicate.set, .condition = replicate.condition, .replicate = replicate.replicate};
  // The five are set together or not at all; legacy_test relies on this when it reads observed
  // after testing only expected.
  if (fitness) {
    ratio.fitness_primary = fitness->primary;
    ratio.fitness_secondary = fitness->secondary;
    ratio.expected = fitness->expected;
    ratio.observed = fitness->observed;
    ratio.delta = fitness->delta;
  }
  return ratio;
}

// Ratios of one set and condition, usable or not, in input order; byte order of set, then condition.
using RatioGroups = std::map<std::pair<std::string, std::string>, std::vector<const InteractionRatio*>>;

// Compares expected and observed as two independent groups, ignoring which values came from the
// same replicate. No usable replicate leaves both groups empty and gives no result and no warning;
// a single one leaves no residual degrees and gives a warning.
std::optional<GroupInference> legacy_test(const std::pair<std::string, std::string>& key,
                                          const std::vector<const InteractionRatio*>& ratios, double alpha,
                                          std::vector<Diagnostic>& diagnostics,
                                          StudentizedRangeQuantileCache& cache) {
  std::vector<double> expected;
  std::vector<double> observed;
  for (const InteractionRatio* ratio : ratios) {
    if (!ratio->expected) continue;
    expected.push_back(*ratio->expected);
    observed.push_back(*ratio->observed);
  }
  // The map puts "expected" before "observed", so the reported mean difference is expected minus
  // observed, the opposite sign to delta.
  LabelledGroups groups;
  groups.emplace("expected", std::move(expected));
  groups.emplace("observed", std::move(observed));
  return compare_groups_anova_tukey(key.first + "/" + key.second, std::move(groups), "expected", alpha, diagnostics,
                                    cache);
}

// The two-sided p value of t with the given degrees of freedom, both tails added as equal halves.
double two_sided_t_p_value(double t, double degrees_of_freedom) {
  // The absolute value folds both signs of t onto the upper tail, which the symmetry of the
  // distribution allows.
  const double upper_tail = 1.0 - platform::student_t_cdf(std::fabs(t), degrees_of_freedom);
  return upper_tail + upper_tail;
}

// Gives a record for every group, even one without usable replicates; statistics that cannot be
// computed stay absent.
PairedInference paired_test(const std::pair<std::string, std::string>& key,
                            const std::vector<const InteractionRatio*>& ratios) {
  std::vector<double> deltas;
  for (const InteractionRatio* ratio : ratios)
    if (ratio->delta) deltas.push_back(*ratio->delta);
  PairedInference inference{.set = key.first, .condition = key.second, .count = deltas.size()};
  inference.mean_delta = compensated_mean(deltas);
  // One delta has a mean but no spread, so the record keeps the mean and leaves t and p absent.
  if (deltas.size() < 2 || !inference.mean_delta) return inference;

  const double mean = *inference.mean_delta;
  const std::optional<double> variance = mean_and_variance(deltas, 1);
  const double deviation = variance ? std::sqrt(*variance) : 0.0;
  // A zero deviation would make the standard error below zero, so this case is settled without
  // dividing.
  if (deviation == 0.0) {
    // Deltas without spread support a test only when they all vanish: nothing differs from zero.
    if (mean == 0.0) {
      inference.t_statistic = 0.0;
      inference.p_value = 1.0;
    }
    return inference;
  }
  const auto n = static_cast<double>(deltas.size());
  // The divisor is the standard error of the mean: four deltas with mean 0.5 and deviation 1 give
  // t = 0.5 / (1 / 2) = 1 on 3 degrees of freedom.
  const double t = mean / (deviation / std::sqrt(n));
  inference.t_statistic = t;
  inference.p_value = two_sided_t_p_value(t, n - 1.0);
  return inference;
}

}  // namespace

Result<InteractionResult> infer_interactions(const std::vector<InteractionReplicate>& replicates,
                                             const InteractionConfig& config) {
  // Alpha is checked even for the paired design, which does not use it.
  TARVIX_TRY(check_inference_alpha(config.alpha));
  for (const InteractionReplicate& replicate : replicates)
    if (!all_measurements_finite(replicate))
      return std::unexpected(CoreError::undefined_statistic("interaction input contains a non-finite measurement"));

  InteractionResult result;
  // The profile adds this warning and changes no computation here.
  if (config.profile == AnalysisProfile::quorvane_compatible_v1)
    result.diagnostics.push_back(new_warning_diagnostic(DiagnosticCode::COMPATIBILITY_ORACLE_REQUIRED,
                                                        "historical interaction inference requires oracle validation"));

  result.ratios.reserve(replicates.size());
  for (const InteractionReplicate& replicate : replicates) {
    const std::optional<Fitness> fitness = fitness_of(replicate);
    // One warning per unusable replicate, in input order and ahead of any warning from the tests.
    if (!fitness)
      result.diagnostics.push_back(new_warning_diagnostic(
          DiagnosticCode::INVALID_DENOMINATOR, "interaction replicate has a missing/zero wild type or missing genotype"));
    result.ratios.push_back(ratio_of(replicate, fitness));
  }

  RatioGroups groups;
  // The groups hold pointers into result.ratios, so no ratio may be added or moved from here until
  // the tests are done.
  for (const InteractionRatio& ratio : result.ratios) groups[{ratio.set, ratio.condition}].push_back(&ratio);

  // Each flag excludes only the other test's own design, so a design that is neither of the two
  // runs both.
  const bool legacy = config.inference != InteractionDesign::paired_difference;
  const bool paired = config.inference != InteractionDesign::legacy_group_anova_tukey;
  // One cache serves all groups, so quantiles can be shared between them.
  StudentizedRangeQuantileCache cache;
  for (const auto& [key, ratios] : groups) {
    if (legacy) {
      // A group that cannot be compared adds nothing here but still gets its paired record, so the
      // two lists cannot be matched by index.
      if (auto inference = legacy_test(key, ratios, config.alpha, result.diagnostics, cache))
        result.legacy_inference.push_back(std::move(*inference));
    }
    if (paired) result.paired_inference.push_back(paired_test(key, ratios));
  }
  return result;
}

}  // namespace tarvix::core
