// The S-score table: a score run as CSV, one row per position score, with 9 columns or, when the run
// required at least two experimental replicates, 13 (observed counts, means and missing reasons).
// Also the cells of a position score as a row of the native coordinate-score table.
// Thread-safety: stateless; writes of different paths may run at once. Blocks of rows are laid out on the
// worker pool and written in row order, the next blocks laid out while the ones before are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/native/native_table.hpp"
#include "core/score/position_score.hpp"
#include "core/score/s_score.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// Whether rows carry the observed count and the missing reason: the run's effective minimum
// replication is at least 2.
bool s_score_table_has_extended_columns(const SScoreConfig& config);

// Writes the run as CSV through the atomic write: without `replace` an existing file fails with
// "output exists" and is left as it was. On failure nothing is left at the path or beside it.
Result<void> write_s_score_csv(const std::string& path, const ScoreRun& run, bool replace);
// The same write, giving the SHA-256 (64 lower-case hex digits) of the bytes written, taken as they are
// written: the hash of the file as committed, without reading it back.
Result<std::string> write_hashed_s_score_csv(const std::string& path, const ScoreRun& run, bool replace);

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
