#include "project/export/legacy_score_export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/tables/coordinate_score_rows.hpp"
#include "platform/number_text.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/export_policy.hpp"
#include "project/read_model/export_source_readiness.hpp"
#include "project/export/export_file.hpp"
#include "project/runtime/runtime_status.hpp"

namespace tarvix::project {

CoreError duplicate_coordinate_score_error() { return CoreError::serialization("duplicate coordinate score"); }

namespace {

namespace fs = std::filesystem;

// One row of the table as the file places it: the position (row in the high half, column in the
// low, so that keys order as coordinates do), the column it falls in and the row's place in the file.
struct ScoreEntry {
  std::uint32_t position;
  std::uint32_t column;
  std::uint64_t order;
};

std::uint32_t position_key(std::uint16_t row, std::uint16_t column) {
  return std::uint32_t{row} << 16 | column;
}

// Reduces the rows, in file order, to columns and entries. Rows of one treatment and plate come
// together, so the label and column of the row before are reused while they match. The first label
// that stands for two treatments ends what is taken: the rows after it are never judged.
class ScoreTableBuilder {
 public:
  void add(core::coordinate_scores::Row& row) {
    if (collision_) return;
    if (!same_column_as_last(row)) {
      std::string label = treatment_label(row.condition, row.detail);
      if (auto registered = labels_.register_label(label, row.condition, row.detail); !registered) {
        collision_ = std::move(registered).error();
        return;
      }
      LegacyScoreColumn column{std::move(row.source_plate), std::move(label)};
      const auto [found, inserted] =
          column_ids_.try_emplace(std::move(column), static_cast<std::uint32_t>(columns_.size()));
      if (inserted) columns_.push_back(&found->first);
      last_column_ = found->second;
      last_condition_ = std::move(row.condition);
      last_detail_ = std::move(row.detail);
    }
    entries_.push_back({position_key(row.row, row.column), last_column_, entries_.size()});
    scores_.push_back(row.score.value_or(std::numeric_limits<double>::quiet_NaN()));
  }

  Result<LegacyScoreTable> finish(core::Branch branch) &&;

 private:
  bool same_column_as_last(const core::coordinate_scores::Row& row) const {
    return !entries_.empty() && row.condition == last_condition_ && row.detail == last_detail_ &&
           row.source_plate == columns_[last_column_]->source_plate;
  }

  TreatmentLabelRegistry labels_;
  std::map<LegacyScoreColumn, std::uint32_t> column_ids_;
  std::vector<const LegacyScoreColumn*> columns_;  // by id, into column_ids_
  std::vector<ScoreEntry> entries_;
  std::vector<double> scores_;  // by order; NaN for an absent score, which is written as an empty cell too
  std::optional<CoreError> collision_;
  std::uint32_t last_column_ = 0;
  std::string last_condition_;
  std::optional<std::string> last_detail_;
};

// A stable counting sort of the entries by `key`, which is below `buckets`.
template <typename Key>
void sort_entries_by(std::vector<ScoreEntry>& entries, std::vector<ScoreEntry>& spare, std::size_t buckets,
                     const Key& key) {
  std::vector<std::size_t> starts(buckets + 1, 0);
  for (const ScoreEntry& entry : entries) ++starts[key(entry) + 1];
  for (std::size_t bucket = 0; bucket < buckets; ++bucket) starts[bucket + 1] += starts[bucket];
  spare.resize(entries.size());
  for (const ScoreEntry& entry : entries) spare[starts[key(entry)]++] = entry;
  entries.swap(spare);
}

Result<LegacyScoreTable> ScoreTableBuilder::finish(core::Branch branch) && {
  LegacyScoreTable table;
  // The order of the file's columns, and each column's place in it.
  std::vector<LegacyScoreColumn> columns;
  columns.reserve(columns_.size());
  for (const LegacyScoreColumn* column : columns_) columns.push_back(*column);
  const bool numeric = branch == core::Branch::original && source_plates_are_plain_integers(columns);
  std::vector<std::uint32_t> by_rank(columns.size());
  for (std::uint32_t id = 0; id < by_rank.size(); ++id) by_rank[id] = id;
  std::sort(by_rank.begin(), by_rank.end(), [&](std::uint32_t a, std::uint32_t b) {
    return compare_legacy_score_columns(numeric, columns[a], columns[b]);
  });
  std::vector<std::uint32_t> rank(columns.size());
  for (std::uint32_t place = 0; place < by_rank.size(); ++place) rank[by_rank[place]] = place;
  for (ScoreEntry& entry : entries_) entry.column = rank[entry.column];
  for (const std::uint32_t id : by_rank) table.columns.push_back(std::move(columns[id]));

  // Ordered by position, then column, then place in the file: a cell given twice shows as two
  // neighbours.
  std::vector<ScoreEntry> spare;
  sort_entries_by(entries_, spare, table.columns.size(), [](const ScoreEntry& e) { return e.column; });
  sort_entries_by(entries_, spare, 1u << 16, [](const ScoreEntry& e) { return e.position & 0xFFFFu; });
  sort_entries_by(entries_, spare, 1u << 16, [](const ScoreEntry& e) { return e.position >> 16; });
  spare = {};
  // A cell given twice fails, unless a label collision came before the repeating row; the rows taken
  // all came before any collision.
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].position == entries_[i - 1].position && entries_[i].column == entries_[i - 1].column)
      return std::unexpected(duplicate_coordinate_score_error());
  }
  if (collision_) return std::unexpected(std::move(*collision_));

  table.cells.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const ScoreEntry& entry = entries_[i];
    if (i == 0 || entry.position != entries_[i - 1].position) {
      table.lines.push_back({static_cast<std::uint16_t>(entry.position >> 16),
                             static_cast<std::uint16_t>(entry.position & 0xFFFFu)});
      table.line_starts.push_back(i);
    }
    table.cells.push_back({entry.column, scores_[entry.order]});
  }
  table.line_starts.push_back(table.cells.size());
  return table;
}

}  // namespace

Result<LegacyScoreTable> read_legacy_score_table(const platform::OpenFolder& root, core::Branch branch) {
  const platform::Location source =
      TARVIX_TRY(check_export_source_ready(root, ArtifactId(ArtifactKind::CoordinateScores, branch)));
  ScoreTableBuilder builder;
  TARVIX_TRY(core::for_each_coordinate_score_row(source, [&](core::coordinate_scores::Row& row) { builder.add(row); }));
  return std::move(builder).finish(branch);
}

Result<void> export_legacy_scores(const platform::OpenFolder& root, core::Branch branch, const fs::path& output, bool replace) {
  const ExportReadLock lock = TARVIX_TRY(acquire_export_read_lock(root));
  const ExportDestination target = TARVIX_TRY(enter_export_destination(root, output));
  const LegacyScoreTable table = TARVIX_TRY(read_legacy_score_table(root, branch));
  const HeldExportTarget held = TARVIX_TRY(hold_export_target(root, target));
  return write_legacy_score_csv(held.place, output,
                                export_file_options(',', replace, platform::ExistingTarget::refuse,
                                                    ExportFlushFailure::serialization, &root),
                                table);
}

Result<void> write_legacy_scores(const LegacyScoreTable& table, const platform::Location& target) {
  ExportFileOptions options =
      export_file_options(',', false, platform::ExistingTarget::refuse, ExportFlushFailure::io_at_output);
  options.staged = true;
  return write_legacy_score_csv(target, target.shown(), options, table);
}

Result<void> write_legacy_score_csv(const platform::Location& target, const fs::path& output,
                                    const ExportFileOptions& options, const LegacyScoreTable& table) {
  const std::vector<LegacyScoreColumn>& columns = table.columns;
  // A number's text never holds a delimiter, quote or line end, and a line starts with its two
  // coordinates, so each line is laid out directly as the CSV writer would write its fields.
  const auto lay_out = [&](std::size_t begin, std::size_t end, std::string& out) {
    for (std::size_t line = begin; line < end; ++line) {
      append_unsigned_decimal(out, table.lines[line].row);
      out.push_back(',');
      append_unsigned_decimal(out, table.lines[line].column);
      std::size_t cell = table.line_starts[line];
      for (std::uint32_t column = 0; column < columns.size(); ++column) {
        out.push_back(',');
        if (cell == table.line_starts[line + 1] || table.cells[cell].column != column) continue;
        const double score = table.cells[cell++].score;
        if (std::isfinite(score)) append_positional_number(out, score);
      }
      out.push_back('\n');
    }
  };
  const auto records = [&](ExportRecordWriter& writer) -> Result<void> {
    std::vector<std::string_view> fields(2 + columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) fields[2 + i] = columns[i].source_plate;
    TARVIX_TRY(writer.write(fields));
    for (std::size_t i = 0; i < columns.size(); ++i) fields[2 + i] = columns[i].label;
    TARVIX_TRY(writer.write(fields));
    std::fill(fields.begin(), fields.end(), std::string_view());
    fields[0] = "row";
    fields[1] = "column";
    TARVIX_TRY(writer.write(fields));
    return writer.write_lines(table.lines.size(), 12 + 6 * columns.size(), lay_out);
  };
  return write_export_file(target, output, options, records);
}

}  // namespace tarvix::project
