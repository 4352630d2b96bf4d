#include "project/export/legacy_score_export.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>

#include "core/tables/coordinate_score_rows.hpp"
#include "platform/number_text.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/export_policy.hpp"
#include "project/read_model/export_source_readiness.hpp"
#include "project/export/export_file.hpp"
#include "project/runtime/runtime_status.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

struct LegacyScoreTable {
  TreatmentLabelRegistry labels;
  LegacyScoreCells cells;
  std::set<LegacyScoreColumn> columns;
};

Result<void> add_score_row(LegacyScoreTable& table, const core::coordinate_scores::Row& row) {
  std::string label = treatment_label(row.condition, row.detail);
  TARVIX_TRY(table.labels.register_label(label, row.condition, row.detail));
  LegacyScoreColumn column{row.source_plate, std::move(label)};
  table.columns.insert(column);
  auto& line = table.cells[core::Coordinate{row.row, row.column}];
  if (!line.emplace(std::move(column), row.score).second) return std::unexpected(duplicate_coordinate_score_error());
  return {};
}

std::vector<LegacyScoreColumn> sorted_score_columns(const std::set<LegacyScoreColumn>& set, core::Branch branch) {
  std::vector<LegacyScoreColumn> columns(set.begin(), set.end());
  const bool numeric = branch == core::Branch::original && source_plates_are_plain_integers(columns);
  std::sort(columns.begin(), columns.end(), [numeric](const LegacyScoreColumn& a, const LegacyScoreColumn& b) {
    return compare_legacy_score_columns(numeric, a, b);
  });
  return columns;
}

void set_score_cell(std::string& cell, const std::optional<double>& score) {
  cell.clear();
  if (score && std::isfinite(*score)) append_positional_number(cell, *score);
}

}  // namespace

CoreError duplicate_coordinate_score_error() { return CoreError::serialization("duplicate coordinate score"); }

namespace {

Result<LegacyScoreTable> read_legacy_score_table(const platform::OpenFolder& root, core::Branch branch) {
  const platform::Location source =
      TARVIX_TRY(check_export_source_ready(root, ArtifactId(ArtifactKind::CoordinateScores, branch)));
  std::vector<core::coordinate_scores::Row> rows;
  TARVIX_TRY(core::read_coordinate_score_rows(source, rows));
  LegacyScoreTable table;
  for (const auto& row : rows) TARVIX_TRY(add_score_row(table, row));
  return table;
}

}  // namespace

Result<void> export_legacy_scores(const platform::OpenFolder& root, core::Branch branch, const fs::path& output, bool replace) {
  const ExportReadLock lock = TARVIX_TRY(acquire_export_read_lock(root));
  const ExportDestination target = TARVIX_TRY(enter_export_destination(root, output));
  const LegacyScoreTable table = TARVIX_TRY(read_legacy_score_table(root, branch));
  const HeldExportTarget held = TARVIX_TRY(hold_export_target(root, target));
  return write_legacy_score_csv(held.place, output,
                                export_file_options(',', replace, platform::ExistingTarget::refuse,
                                                    ExportFlushFailure::serialization, &root),
                                sorted_score_columns(table.columns, branch), table.cells);
}

Result<void> write_legacy_scores(const platform::OpenFolder& root, core::Branch branch, const platform::Location& target) {
  const LegacyScoreTable table = TARVIX_TRY(read_legacy_score_table(root, branch));
  ExportFileOptions options =
      export_file_options(',', false, platform::ExistingTarget::refuse, ExportFlushFailure::io_at_output);
  options.staged = true;
  return write_legacy_score_csv(target, target.shown(), options, sorted_score_columns(table.columns, branch),
                                table.cells);
}

Result<void> write_legacy_score_csv(const platform::Location& target, const fs::path& output,
                                    const ExportFileOptions& options, const std::vector<LegacyScoreColumn>& columns,
                                    const LegacyScoreCells& cells) {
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

    // The cell texts are rewritten line after line, so their buffers are allocated once.
    std::vector<std::string> texts(2 + columns.size());
    for (const auto& [coordinate, scores] : cells) {
      texts[0] = std::to_string(coordinate.row);
      texts[1] = std::to_string(coordinate.column);
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto found = scores.find(columns[i]);
        set_score_cell(texts[2 + i], found == scores.end() ? std::nullopt : found->second);
      }
      fields.assign(texts.begin(), texts.end());
      TARVIX_TRY(writer.write(fields));
    }
    return {};
  };
  return write_export_file(target, output, options, records);
}

}  // namespace tarvix::project
