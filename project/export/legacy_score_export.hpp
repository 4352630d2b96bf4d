// The legacy S-score export: the coordinate scores of one branch as a Quorvane S-score CSV, one column
// per (source plate, treatment label), two column-header lines naming the pair, a line naming the
// index cells "row" and "column", then one line per plate position in row and column order. Only
// present, finite scores are written; every other cell is empty.
// Thread-safety: a call lays out the lines on the worker pool and returns once they are written; the
// whole table is held in memory, compactly, until it is written.
// On failure nothing is left at or beside the output, which keeps what it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/domain/branch.hpp"
#include "core/domain/plate_key.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/export/export_file.hpp"
#include "project/export/treatment_labels.hpp"

namespace tarvix::project {

// The cells of one branch's file: the columns in the file's order, one line per position that any
// row names (an absent score still makes its line), and each line's cells ascending by column.
struct LegacyScoreCell {
  std::uint32_t column;  // index into columns
  double score;          // NaN for an absent score: both are written as an empty cell
};
struct LegacyScoreTable {
  std::vector<LegacyScoreColumn> columns;
  std::vector<core::Coordinate> lines;     // ascending by row, then column
  std::vector<std::size_t> line_starts;    // where each line's cells begin in cells, and the end
  std::vector<LegacyScoreCell> cells;
};

// Under the shared export lock, in this order: the destination policy, the readiness of the branch's
// coordinate-score record, its rows (read whole), the labels ("Quorvane treatment label collision:
// {}"), repeated cells ("duplicate coordinate score"), then the write. The column order is numeric
// only for the original branch with every source plate a plain unsigned integer.
Result<void> export_legacy_scores(const platform::OpenFolder& root, core::Branch branch,
                                  const std::filesystem::path& output, bool replace);

// The branch's table as the export reads it, once its coordinate-score record is ready: its rows,
// then the labels and repeated cells, the first fault in file order failing. Only reads; may run on
// any thread beside other reads of the project under the caller's export lock.
Result<LegacyScoreTable> read_legacy_score_table(const platform::OpenFolder& root, core::Branch branch);

// The table, read by read_legacy_score_table, into `target`, a place beneath a folder the caller holds
// and has checked (a bundle's staging folder), under the caller's export lock; a write the disk refuses
// is CoreError::Io at the file.
Result<void> write_legacy_scores(const LegacyScoreTable& table, const platform::Location& target);

// Writes the lines of the table to `target` (shown in errors as `output`) as `options` say.
Result<void> write_legacy_score_csv(const platform::Location& target, const std::filesystem::path& output,
                                    const ExportFileOptions& options, const LegacyScoreTable& table);

// Serialization "duplicate coordinate score".
CoreError duplicate_coordinate_score_error();

}  // namespace tarvix::project
