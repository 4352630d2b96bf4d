// Position S-scores of one score group (the plates of one condition, detail and source plate): each
// position's replicate mean against the control mean of the same position on the source plate, in
// units of a pooled standard error, then rescaled by the group's interquartile range. A position that
// cannot be scored keeps a record, with the reason and a warning.
// Thread-safety: scoring a group only reads its inputs and writes its own result, so groups may be
// scored at once on worker threads sharing one progress reporter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/domain/diagnostic.hpp"
#include "core/domain/event.hpp"
#include "core/settings/score_settings.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

enum class ScoreMissingReason : std::uint8_t {
  insufficient_experimental_replication,
  undefined_statistic,
  undefined_iqr,
};

// "insufficient_experimental_replication": the name native tables store.
std::string_view score_missing_reason_name(ScoreMissingReason reason);
// "Insufficient experimental replication": the sentence tables and warnings show.
std::string_view score_missing_reason_text(ScoreMissingReason reason);

// Control statistics of one position of a score source.
struct PositionControl {
  std::optional<double> u_cont;    // median of every plate of the source plate at the position
  std::optional<double> var_cont;  // median of the batch replicate sets' population variances

  friend bool operator==(const PositionControl&, const PositionControl&) = default;
};

// The plates of a score group share these three; batch and replicate may differ. Views into the
// dataset being scored.
struct ScoreGroupKey {
  std::string_view condition;
  std::optional<std::string_view> detail;
  std::string_view source_plate;
};

struct PositionScore {
  std::string condition;
  std::optional<std::string> detail{};
  std::string source_plate;
  Coordinate coordinate{};
  std::optional<double> score{};           // after IQR scaling
  std::optional<double> unscaled_score{};  // before IQR scaling
  std::optional<double> u_exp{};           // present whenever the position has a value
  std::optional<double> u_cont{};
  std::uint64_t n_exp = 0;
  std::optional<double> n_cont{};
  // Present exactly when the effective minimum replication is at least 2.
  std::optional<std::uint64_t> observed_experimental_replicates{};
  std::optional<ScoreMissingReason> missing_reason{};

  friend bool operator==(const PositionScore&, const PositionScore&) = default;
};

struct ScoreGroupResult {
  std::vector<PositionScore> scores;     // row-major, rows x columns records
  std::vector<Diagnostic> diagnostics;   // in position order
  bool iqr_zero = false;                 // scaling was asked for and the IQR is zero or undefined

  friend bool operator==(const ScoreGroupResult&, const ScoreGroupResult&) = default;
};

// Scores every position of the group's plates (dataset order, at least one) against `controls`, the
// source plate's controls in row-major order. Fails when the flag is raised on entry, or with
// CoreError::Coordinate when the plates differ in size or the controls do not cover the plate.
// Advances `progress` by one when done.
Result<ScoreGroupResult> compute_score_group_scores(const ScoreGroupKey& key, std::span<const Plate* const> plates,
                                                    std::span<const PositionControl> controls, double n_cont,
                                                    double relative_error, const SScoreConfig& config,
                                                    const AnalysisContext& context, AnalysisProgress& progress);

// A group's result without its records.
struct ScoreGroupOutcome {
  std::vector<Diagnostic> diagnostics;
  bool iqr_zero = false;
};

// The same, writing the records into `out`, which the caller has sized to the first plate's positions,
// so that a whole run's records can be written in place by parallel jobs.
Result<ScoreGroupOutcome> compute_score_group_scores_into(const ScoreGroupKey& key,
                                                          std::span<const Plate* const> plates,
                                                          std::span<const PositionControl> controls, double n_cont,
                                                          double relative_error, const SScoreConfig& config,
                                                          const AnalysisContext& context, AnalysisProgress& progress,
                                                          std::span<PositionScore> out);

}  // namespace tarvix::core
