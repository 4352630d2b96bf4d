// Compares an audit run with a sealed checkpoint fixture: every declared table of the fixture's
// "expected" folder against the table of the same file in the actual-run folder, row by row under the
// table's alignment and duplicate policy, field by field under the field's comparison and tolerances.
// Differences are findings, not errors: each is counted in its table's summary and kept in a list that
// stops growing at a limit, past which differences are only counted.
//
// Tables are streamed in step: only the current row of each side (and each reader's previous key) is
// held, so tables larger than memory compare in constant space; the kept differences never exceed
// the limit, whatever the limit asks for up front.
// Failures: those of reading the fixture and of opening or reading a table; the first one ends the
// whole comparison and no report is given. Nothing is ever written.
// Thread-safety: runs on the calling thread; the records are plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core_error.hpp"
#include "project/checkpoint/checkpoint_fixture.hpp"
#include "project/checkpoint/checkpoint_table.hpp"

namespace tarvix::project {

enum class CheckpointDifferenceKind : std::uint8_t {
  header,  // part of the report's vocabulary; a header unlike the fields is an error instead
  missing_row,
  unexpected_row,
  ordering,
  duplicate,
  missingness,
  exact,
  numerical,
};

// "missing_row", "unexpected_row", ...
std::string_view checkpoint_difference_kind_name(CheckpointDifferenceKind kind);

struct CheckpointTableSummary {
  CheckpointStage stage = CheckpointStage::import;
  std::string table;
  std::string component;
  std::uint64_t expected_rows = 0;
  std::uint64_t actual_rows = 0;
  std::uint64_t exact_mismatches = 0;
  std::uint64_t numerical_mismatches = 0;
  std::uint64_t missingness_mismatches = 0;
  std::uint64_t missing_rows = 0;
  std::uint64_t unexpected_rows = 0;
  std::uint64_t ordering_mismatches = 0;
  std::uint64_t duplicate_mismatches = 0;
  // Set only by differences between two finite numbers; infinite when such a difference overflowed.
  std::optional<double> maximum_absolute_error;
  std::optional<double> maximum_relative_error;

  // Whether any of the seven counts is not zero.
  bool has_differences() const;
};

struct CheckpointDifference {
  CheckpointStage stage = CheckpointStage::import;
  std::string table;
  std::string component;
  CheckpointDifferenceKind kind = CheckpointDifferenceKind::exact;
  CheckpointKey key;
  std::uint64_t occurrence = 0;
  // The rest is absent for the row-level kinds (missing_row, unexpected_row, ordering, duplicate).
  std::optional<std::string> field;
  std::optional<CheckpointValue> expected;
  std::optional<CheckpointValue> actual;
  std::optional<double> absolute_error;
  std::optional<double> relative_error;
  std::optional<double> atol;
  std::optional<double> rtol;
  bool branch_controlling = true;
};

// Keeps the first `limit` differences of a whole comparison, in the order found, and counts the rest.
// The list grows one difference at a time: a limit of 2^64 - 1 reserves nothing.
class CheckpointDifferenceCollector {
 public:
  explicit CheckpointDifferenceCollector(std::uint64_t limit) : limit_(limit) {}

  // Keeps the difference `make()` builds, or, once the list is full, only counts it without building it.
  template <typename Make>
  void record(Make&& make) {
    if (retained_.size() < limit_) {
      retained_.push_back(std::forward<Make>(make)());
    } else {
      ++dropped_;
    }
  }

  const std::vector<CheckpointDifference>& retained() const { return retained_; }
  std::vector<CheckpointDifference> take_retained() { return std::move(retained_); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::uint64_t limit_;
  std::vector<CheckpointDifference> retained_;
  std::uint64_t dropped_ = 0;
};

struct CheckpointComparisonReport {
  std::uint32_t schema_version = kCheckpointSchemaVersion;
  std::string fixture_id;
  std::filesystem::path expected_fixture;  // as passed to the comparison
  std::filesystem::path actual_run;        // as passed to the comparison
  bool equivalent = true;                  // no table has any difference, kept or not
  std::vector<CheckpointTableSummary> tables;
  std::vector<CheckpointDifference> differences;
  std::uint64_t differences_truncated = 0;  // differences found beyond the kept ones
};

// Reads and checks the fixture, then compares its tables in declaration order.
Result<CheckpointComparisonReport> run_checkpoint_comparison(const std::filesystem::path& fixture_folder,
                                                            const std::filesystem::path& actual_folder,
                                                            std::uint64_t max_differences);

// One validated table: the expected table under `expected_folder` against the one under
// `actual_folder`. Differences go to the collector; the summary counts all of them.
Result<CheckpointTableSummary> compare_checkpoint_table(const std::filesystem::path& expected_folder,
                                                        const std::filesystem::path& actual_folder,
                                                        const TableSpec& table, const CsvDialect& dialect,
                                                        CheckpointDifferenceCollector& collector);

// Two rows that met: a duplicate when a repeated key is refused, then every field.
void compare_checkpoint_row(const TableSpec& table, const CheckpointRow& expected,
                            const std::vector<CheckpointValue>& actual_cells, CheckpointTableSummary& summary,
                            CheckpointDifferenceCollector& collector);

// A row-level difference about `row`: no field, cells, errors or tolerances; branch-controlling.
CheckpointDifference new_checkpoint_difference(const TableSpec& table, const CheckpointRow& row,
                                               CheckpointDifferenceKind kind);

}  // namespace tarvix::project
