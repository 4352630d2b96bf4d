// The S-score table: a score run as CSV, one row per position score, with 9 columns or, when the run
// required at least two experimental replicates, 13 (observed counts, means and missing reasons).
// Also the cells of a position score as a row of the native coordinate-score table.
// Thread-safety: the writes are stateless; writes of different paths may run at once. Blocks of rows are
// laid out on the worker pool and written in row order, the next blocks laid out while the ones before
// are written. A streamed table takes groups from several workers at once (see the class).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/native/native_table.hpp"
#include "core/score/position_score.hpp"
#include "core/score/s_score.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

// Whether rows carry the observed count and the missing reason: the run's effective minimum
// replication is at least 2.
bool s_score_table_has_extended_columns(const SScoreConfig& config);

// Writes the run as CSV through the atomic write: without `replace` an existing file fails with
// "output exists" and is left as it was. On failure nothing is left at the path or beside it.
Result<void> write_s_score_csv(const platform::Location& path, const ScoreRun& run, bool replace);

// The table of a run whose records are handed on (compute_s_scores_handing_on), written while the run
// is scored: each group's rows are laid out on the worker that scored it, and two threads of their own
// take them in group order, one writing them and one hashing them, so only rows not yet written and
// hashed are held. The bytes are those write_s_score_csv writes for the run kept whole.
// Thread-safety: `take_group` from any number of workers at once; the rest from one thread.
class StreamedScoreTable final : public ScoreGroupSink {
 public:
  StreamedScoreTable(std::string path, const SScoreConfig& config, bool replace);
  // Stops the writing; a table not finished is removed.
  ~StreamedScoreTable() override;
  StreamedScoreTable(const StreamedScoreTable&) = delete;
  StreamedScoreTable& operator=(const StreamedScoreTable&) = delete;

  // Creates the file and starts the writing. A file that cannot be created fails `finish`.
  void expect_groups(std::size_t count) override;
  void take_group(std::size_t group, std::span<const PositionScore> records) override;
  // Once every group was taken: waits for the last rows to be written, then commits the file through the
  // atomic write (without `replace` an existing file fails with "output exists"). Gives the SHA-256 of
  // the bytes written. Call at most once.
  Result<std::string> finish();
  // The rows taken. Call once the run has ended.
  std::uint64_t row_count() const;

 private:
  class Writer;
  std::string path_;
  std::size_t columns_;
  bool replace_;
  std::unique_ptr<Writer> writer_;
  std::optional<CoreError> failure_;  // creating the file failed
  std::vector<std::uint64_t> row_counts_;  // per group
};

// The two cells of a score row that only runs with extended columns carry: the observed count and the
// reason's name, null when the position was scored.
void write_score_missing_reason_fields(TableFieldSink& sink, const std::optional<ScoreMissingReason>& reason,
                                       std::uint64_t observed_experimental_replicates);

// A coordinate-score row: condition, detail (null when absent), source plate, row, column, score,
// unscaled score, both means, both replicate counts, then the two cells above when the position has an
// observed count.
void write_table_fields(TableFieldSink& sink, const PositionScore& score);

template <>
inline constexpr bool kIndefiniteLaterTableRows<PositionScore> = true;

}  // namespace tarvix::core
