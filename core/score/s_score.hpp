// S-scores of a normalized dataset: one relative error from the whole dataset, control statistics per
// position of every source plate, and every position of every score group (condition, detail, source
// plate) scored against the controls of its source plate. Sources and groups are worked on the worker
// pool; the run is the same, bit for bit, whatever the number of threads.
// Thread-safety: a run only reads the dataset and settings; the cancel flag may be raised from any
// thread, and the context's sink is called from worker threads, one call at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/diagnostic.hpp"
#include "core/domain/event.hpp"
#include "core/score/position_score.hpp"
#include "core/settings/score_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// A score group by its key, held apart from the dataset.
struct ScoreGroupName {
  std::string condition;
  std::optional<std::string> detail;
  std::string source_plate;
  friend bool operator==(const ScoreGroupName&, const ScoreGroupName&) = default;
};

// An IQR warning of a run and the group it stands for, which the warning's own fields cannot name.
struct IqrZeroWarning {
  std::size_t diagnostic = 0;  // the warning's index in the run's `diagnostics`
  ScoreGroupName group;
  friend bool operator==(const IqrZeroWarning&, const IqrZeroWarning&) = default;
};

struct ScoreRun {
  // Score groups in key order (condition, detail with an absent one first, source plate), each
  // group's positions in row-major order.
  std::vector<PositionScore> scores;
  // The profile's warning first, then each group's warnings followed by its IQR warning.
  std::vector<Diagnostic> diagnostics;
  SScoreConfig config;
  // Each IQR warning with its group, in the warnings' order.
  std::vector<IqrZeroWarning> iqr_zero_warnings;

  friend bool operator==(const ScoreRun&, const ScoreRun&) = default;
};

// The control statistics of one source plate, one per position in row-major order.
struct SourceControls {
  std::string source_plate;
  std::vector<PositionControl> controls;
};

// Scores the dataset. Reports `validate_dataset`, `score_controls` (one unit per source plate) and
// `score_groups` (one unit per score group). Nothing partial is returned on failure.
// `storage` may hold the records of an earlier run, which the new run takes over and overwrites so that
// their pages need not be faulted in again; it is dropped on failure.
Result<ScoreRun> compute_s_scores(const NormalizedDataset& dataset, const SScoreConfig& config,
                                  const AnalysisContext& context, std::vector<PositionScore> storage = {});
// The same under a flag that nothing raises and without a sink.
Result<ScoreRun> compute_s_scores_with_fresh_cancellation(const NormalizedDataset& dataset, const SScoreConfig& config);

// Takes a run's records group by group, for writers that need each record once and not the run.
// Thread-safety: `take_group` is called from the workers that scored the groups, several at once.
class ScoreGroupSink {
 public:
  virtual ~ScoreGroupSink() = default;
  // Called once, on the calling thread, before any group is scored: the number of score groups.
  virtual void expect_groups(std::size_t count) = 0;
  // The records of the group at `group` (its place in key order), in row-major order: every group once,
  // in any order, when the run succeeds. The records are gone when the call returns.
  virtual void take_group(std::size_t group, std::span<const PositionScore> records) = 0;
};

// Scores the dataset as compute_s_scores does under a flag that nothing raises and without a sink, but
// hands each group's records to `groups` instead of keeping them: the run comes back without records,
// and the records of only one group per worker are held at a time.
Result<ScoreRun> compute_s_scores_handing_on(const NormalizedDataset& dataset, const SScoreConfig& config,
                                             ScoreGroupSink& groups);

// The controls of one source plate from its plates in dataset order: per position the median of every
// plate's value and the median of the population variances of its batch replicate sets (plates of one
// condition, detail and batch). Fails when the flag is raised on entry, or with CoreError::Coordinate
// when the plates differ in size. Advances `progress` by one when done.
Result<SourceControls> compute_score_source_controls(std::string_view source_plate,
                                                     std::span<const Plate* const> plates,
                                                     const AnalysisContext& context, AnalysisProgress& progress);

}  // namespace tarvix::core
