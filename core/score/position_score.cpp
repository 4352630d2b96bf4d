/*
 * Scores one group of replicate plates position by position against given controls, as a
 * pooled-variance difference of means. One pass over all positions gathers the replicate counts,
 * means and variances and derives from them a single typical variance for the group; a second pass
 * turns each position into a record, or into a reason and a diagnostic where no score exists. The
 * passes cannot be merged, since that typical variance is a floor under every position's own.
 * Optional scaling comes last because its quartiles need the scores of the whole group.
 */
#include "core/score/position_score.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/analysis/numeric.hpp"

namespace tarvix::core {
namespace {

// `out` receives the present values at `index` of the plates, in plate order.
void gather_present(std::span<const Plate* const> plates, std::size_t index, std::vector<double>& out) {
  // Clearing keeps the capacity, so one buffer serves all positions without allocating again.
  out.clear();
  for (const Plate* plate : plates)
    if (const auto& value = plate->values[index]) out.push_back(*value);
}

// Each position's count of present values, their mean and population variance (both absent without
// any), and the typical group variance: the square of the mean replicate standard deviation, 0 when no
// deviation is known.
struct ReplicateSpread {
  std::vector<std::size_t> counts;
  std::vector<MeanAndVariance> statistics;
  double typical_variance = 0.0;
};

ReplicateSpread replicate_spread(std::span<const Plate* const> plates, std::size_t positions,
                                 std::vector<double>& buffer) {
  ReplicateSpread spread;
  spread.counts.resize(positions);
  spread.statistics.resize(positions);
  std::vector<double> deviations;
  deviations.reserve(positions);
  for (std::size_t i = 0; i < positions; ++i) {
    gather_present(plates, i, buffer);
    spread.counts[i] = buffer.size();
    // The entry keeps its absent mean and variance, and the position adds no deviation to the
    // average below.
    if (buffer.empty()) continue;
    // Dividing by n gives a lone value a variance of 0, so such a position pulls the typical
    // variance down.
    spread.statistics[i] = compensated_mean_and_variance(buffer, 0);
    if (const auto& variance = spread.statistics[i].variance) deviations.push_back(std::sqrt(*variance));
  }
  // Standard deviations are averaged, then squared: deviations 1 and 3 give 2 and so 4, where
  // averaging the variances would give 5.
  if (const auto mean_deviation = compensated_mean(deviations)) spread.typical_variance = *mean_deviation * *mean_deviation;
  return spread;
}

// Filled by position in a braced list, so the member order must match the call; two swapped
// doubles would still compile.
struct StatisticInputs {
  double n_cont;
  double n_exp;
  std::optional<double> u_exp;
  std::optional<double> u_cont;
  std::optional<double> var_exp;
  std::optional<double> var_cont;
  double typical_variance;
  double relative_error;
};

// The S-score statistic; absent wherever it is undefined.
std::optional<double> s_statistic(const StatisticInputs& in) {
  // Written as negated comparisons so that a NaN count is rejected too.
  if (!(in.n_cont >= 1.0) || !(in.n_exp >= 1.0)) return std::nullopt;
  if (!in.u_exp || !in.u_cont || !in.var_exp || !in.var_cont) return std::nullopt;
  const double df = (in.n_cont + in.n_exp) - 2.0;
  if (!(df > 0.0)) return std::nullopt;
  // Without this floor, replicates that happen to agree closely would give a tiny error and a huge
  // score.
  const double v_exp = std::max(*in.var_exp, in.typical_variance);
  // The floor is the product itself, not its square; a negative product leaves the variance as it is.
  const double v_cont = std::max(*in.var_cont, in.relative_error * *in.u_cont);
  // Each variance is weighted by its n - 1. With both counts 2, v_cont 3 and v_exp 5, pooled is 8
  // / 2 = 4, se_squared is 4 / 2 + 4 / 2 = 4, and a difference of means of 6 scores 3.
  const double pooled = (v_cont * (in.n_cont - 1.0) + (in.n_exp - 1.0) * v_exp) / df;
  if (pooled < 0.0) return std::nullopt;
  const double se_squared = pooled / in.n_cont + pooled / in.n_exp;
  const double se = std::sqrt(se_squared);
  // Zero variance on both sides would divide by zero; the finite check also stops a NaN, which
  // passes the comparison with 0 above.
  if (se_squared == 0.0 || !std::isfinite(se)) return std::nullopt;
  const double s = (*in.u_exp - *in.u_cont) / se;
  if (!std::isfinite(s)) return std::nullopt;
  return s;
}

Diagnostic position_warning(std::string message, Coordinate coordinate) {
  Diagnostic diagnostic = new_warning_diagnostic(DiagnosticCode::INSUFFICIENT_DATA, message);
  diagnostic.coordinate = coordinate;
  return diagnostic;
}

// Serves both per-position reasons, so with an undefined statistic the observed count can meet the
// required one.
std::string missing_score_message(ScoreMissingReason reason, const ScoreGroupKey& key, std::size_t observed,
                                  std::uint64_t required) {
  const std::string detail = key.detail ? fmt::format(" [{}]", *key.detail) : std::string();
  return fmt::format("{} for {}{} on source plate {}: {} observed experimental measurements; {} required",
                     score_missing_reason_text(reason), key.condition, detail, key.source_plate, observed, required);
}

// Rescales the group's scores by 1.35 / IQR of its unscaled scores; a zero or undefined IQR removes
// every score instead, and the group is marked (true).
bool scale_by_iqr(std::span<PositionScore> scores, std::uint64_t minimum_replicates) {
  std::vector<double> unscaled;
  for (const auto& record : scores)
    if (record.unscaled_score) unscaled.push_back(*record.unscaled_score);
  // Quartiles come from the unscaled scores, which this function leaves unchanged. Quartiles -0.5
  // and 2.2 give an IQR of 2.7 and a factor of 0.5, so a score of 3 becomes 1.5.
  const auto quartiles = quantile_pair_linear(unscaled, 0.25, 0.75);
  if (quartiles) {
    const double iqr = quartiles->second - quartiles->first;
    if (iqr > 0.0) {
      const double factor = 1.35 / iqr;
      for (auto& record : scores)
        if (record.unscaled_score) record.score = *record.unscaled_score * factor;
      return false;
    }
  }
  for (auto& record : scores) {
    record.score.reset();
    // A reason set earlier for the position is kept, and with a minimum below 2 the score goes
    // without any reason.
    if (minimum_replicates >= 2 && !record.missing_reason) record.missing_reason = ScoreMissingReason::undefined_iqr;
  }
  return true;
}

}  // namespace

std::string_view score_missing_reason_name(ScoreMissingReason reason) {
  switch (reason) {
    case ScoreMissingReason::insufficient_experimental_replication: return "insufficient_experimental_replication";
    case ScoreMissingReason::undefined_statistic: return "undefined_statistic";
    case ScoreMissingReason::undefined_iqr: return "undefined_iqr";
  }
  // Reached by a value that none of the cases names.
  fault("unknown score missing reason");
}

std::string_view score_missing_reason_text(ScoreMissingReason reason) {
  switch (reason) {
    case ScoreMissingReason::insufficient_experimental_replication: return "Insufficient experimental replication";
    case ScoreMissingReason::undefined_statistic: return "S-score statistic is undefined";
    case ScoreMissingReason::undefined_iqr: return "S-score IQR is zero or undefined";
  }
  fault("unknown score missing reason");
}

Result<ScoreGroupResult> compute_score_group_scores(const ScoreGroupKey& key, std::span<const Plate* const> plates,
                                                    std::span<const PositionControl> controls, double n_cont,
                                                    double relative_error, const SScoreConfig& config,
                                                    const AnalysisContext& context, AnalysisProgress& progress) {
  // Must precede the call to front(), which is undefined on an empty span.
  if (plates.empty()) fault("a score group without plates");
  ScoreGroupResult group;
  group.scores.resize(plates.front()->dimensions.positions());
  ScoreGroupOutcome outcome = TARVIX_TRY(compute_score_group_scores_into(
      key, plates, controls, n_cont, relative_error, config, context, progress, group.scores));
  group.diagnostics = std::move(outcome.diagnostics);
  group.iqr_zero = outcome.iqr_zero;
  return group;
}

// Overwrites the caller's records in place. The error returns all come before the first write, so
// on an error `out` is unchanged; cancellation is checked once, on entry.
Result<ScoreGroupOutcome> compute_score_group_scores_into(const ScoreGroupKey& key,
                                                          std::span<const Plate* const> plates,
                                                          std::span<const PositionControl> controls, double n_cont,
                                                          double relative_error, const SScoreConfig& config,
                                                          const AnalysisContext& context, AnalysisProgress& progress,
                                                          std::span<PositionScore> out) {
  TARVIX_TRY(check_cancelled(context.cancel));
  if (plates.empty()) fault("a score group without plates");
  const PlateDimensions dimensions = plates.front()->dimensions;
  const std::size_t positions = dimensions.positions();
  if (out.size() != positions) fault("score group records sized apart from its first plate");
  // Compares whole dimensions, not position counts: 16 x 24 and 24 x 16 both have 384 positions,
  // but the same index means a different row and column.
  const bool same_size = std::all_of(plates.begin(), plates.end(),
                                     [&](const Plate* plate) { return plate->dimensions == dimensions; });
  if (!same_size || controls.size() != positions)
    return std::unexpected(CoreError::coordinate("score group has inconsistent dimensions"));

  const std::uint64_t minimum = effective_minimum_experimental_replicates(config);
  // Decides n_exp alone: with three plates and one value missing it is 2 when set and 3 otherwise,
  // while mean and variance use the two present values either way.
  const bool count_present = effective_count_available_replicates(config);
  std::vector<double> values;
  values.reserve(plates.size());
  const ReplicateSpread spread = replicate_spread(plates, positions, values);

  ScoreGroupOutcome outcome;
  for (std::size_t i = 0; i < positions; ++i) {
    const std::size_t k = spread.counts[i];
    PositionScore& record = out[i];
    // Assigning a whole record resets the members not named here, so nothing stays from an earlier
    // use of the storage. Coordinates count from 1, row by row: with 24 columns, index 25 is row
    // 2, column 2.
    record = PositionScore{
        .condition = std::string(key.condition),
        .detail = key.detail ? std::optional<std::string>(*key.detail) : std::nullopt,
        .source_plate = std::string(key.source_plate),
        .coordinate = Coordinate{static_cast<std::uint16_t>(i / dimensions.columns + 1),
                                 static_cast<std::uint16_t>(i % dimensions.columns + 1)},
        .u_exp = spread.statistics[i].mean,
        .u_cont = controls[i].u_cont,
        .n_exp = count_present ? k : plates.size(),
        .n_cont = n_cont,
    };
    // A minimum below 2 leaves this count and the missing reason unset and gives the plainer
    // diagnostic below.
    if (minimum >= 2) record.observed_experimental_replicates = k;

    std::optional<double> s;
    std::optional<ScoreMissingReason> reason;
    if (k < minimum) {
      reason = ScoreMissingReason::insufficient_experimental_replication;
    } else {
      s = s_statistic({n_cont, static_cast<double>(record.n_exp), record.u_exp, record.u_cont, spread.statistics[i].variance,
                       controls[i].var_cont, spread.typical_variance, relative_error});
      if (!s) reason = ScoreMissingReason::undefined_statistic;
    }

    if (s) {
      record.score = s;
      // Kept apart from `score` because the scaling reads this one and rewrites the other.
      record.unscaled_score = s;
    } else if (minimum >= 2) {
      // With no statistic, one of the two branches above has set `reason`, which the dereference
      // below relies on.
      record.missing_reason = reason;
      outcome.diagnostics.push_back(
          position_warning(missing_score_message(*reason, key, k, minimum), record.coordinate));
    } else {
      outcome.diagnostics.push_back(position_warning("S-score is undefined for this position", record.coordinate));
    }
  }

  // Scores removed here add no diagnostics; the group's flag reports them.
  if (config.iqr_scale) outcome.iqr_zero = scale_by_iqr(out, minimum);
  // One unit per group, counted once its records are final.
  advance_analysis_progress(progress, 1);
  return outcome;
}

}  // namespace tarvix::core
