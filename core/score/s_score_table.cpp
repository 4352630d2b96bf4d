#include "core/score/s_score_table.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "platform/csv.hpp"
#include "platform/files.hpp"
#include "platform/number_text.hpp"

namespace tarvix::core {
namespace {

constexpr std::array<std::string_view, 13> kScoreColumns = {
    "condition", "detail", "source_plate",     "row",   "column", "score",          "unscaled_score",
    "n_exp",     "n_cont", "observed_experimental_replicates", "u_exp", "u_cont", "missing_reason",
};
constexpr std::size_t kBasicColumnCount = 9;

// Hands the CSV writer's bytes straight to the temporary file; the writer buffers them.
class AtomicFileCsvSink final : public platform::CsvByteSink {
 public:
  explicit AtomicFileCsvSink(platform::AtomicFile& file) : file_(file) {}

  std::expected<void, std::string> write(std::string_view bytes) override {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (const auto error = file_.write(std::span(data, bytes.size()))) return std::unexpected(error.message());
    return {};
  }

 private:
  platform::AtomicFile& file_;
};

// Cells are rewritten in place, row after row, so their buffers are allocated once for the table.
void set_number_cell(std::string& cell, const std::optional<double>& value) {
  cell.clear();
  if (value) append_positional_number(cell, *value);
}

void set_count_cell(std::string& cell, std::uint64_t value) {
  cell.clear();
  append_unsigned_decimal(cell, value);
}

void set_count_cell(std::string& cell, const std::optional<std::uint64_t>& value) {
  cell.clear();
  if (value) append_unsigned_decimal(cell, *value);
}

// The cells of one score in column order; `cells` holds the row's column count.
void fill_score_cells(std::vector<std::string>& cells, const PositionScore& score) {
  cells[0] = score.condition;
  if (score.detail) {
    cells[1] = *score.detail;
  } else {
    cells[1].clear();
  }
  cells[2] = score.source_plate;
  set_count_cell(cells[3], std::uint64_t{score.coordinate.row});
  set_count_cell(cells[4], std::uint64_t{score.coordinate.column});
  set_number_cell(cells[5], score.score);
  set_number_cell(cells[6], score.unscaled_score);
  set_count_cell(cells[7], score.n_exp);
  set_number_cell(cells[8], score.n_cont);
  if (cells.size() == kBasicColumnCount) return;
  set_count_cell(cells[9], score.observed_experimental_replicates);
  set_number_cell(cells[10], score.u_exp);
  set_number_cell(cells[11], score.u_cont);
  if (score.missing_reason) {
    cells[12] = score_missing_reason_text(*score.missing_reason);
  } else {
    cells[12].clear();
  }
}

Result<void> write_score_rows(platform::CsvWriter& writer, const ScoreRun& run) {
  const std::size_t columns = s_score_table_has_extended_columns(run.config) ? kScoreColumns.size() : kBasicColumnCount;
  const auto as_serialization = [](const platform::CsvError& error) { return CoreError::serialization(error.message()); };
  const std::vector<std::string_view> header(kScoreColumns.begin(), kScoreColumns.begin() + columns);
  if (auto written = writer.write_record(header); !written) return std::unexpected(as_serialization(written.error()));
  std::vector<std::string> cells(columns);
  for (const PositionScore& score : run.scores) {
    fill_score_cells(cells, score);
    if (auto written = writer.write_record(cells); !written) return std::unexpected(as_serialization(written.error()));
  }
  if (auto flushed = writer.flush(); !flushed) return std::unexpected(as_serialization(flushed.error()));
  return {};
}

}  // namespace

bool s_score_table_has_extended_columns(const SScoreConfig& config) {
  return effective_minimum_experimental_replicates(config) >= 2;
}

Result<void> write_s_score_csv(const std::string& path, const ScoreRun& run, bool replace) {
  const platform::AtomicWriteOptions options{
      .existing = replace ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse};
  platform::AtomicFile file = TARVIX_TRY(platform::AtomicFile::create(path, options));
  AtomicFileCsvSink sink(file);
  platform::CsvWriter writer(sink, ',');
  // A failure leaves `file` uncommitted, and dropping it removes the temporary file.
  TARVIX_TRY(write_score_rows(writer, run));
  return file.commit();
}

void write_score_missing_reason_fields(TableFieldSink& sink, const std::optional<ScoreMissingReason>& reason,
                                       std::uint64_t observed_experimental_replicates) {
  sink.unsigned_integer("observed_experimental_replicates", observed_experimental_replicates);
  if (reason) {
    sink.text("missing_reason", score_missing_reason_name(*reason));
  } else {
    sink.null("missing_reason");
  }
}

void write_table_fields(TableFieldSink& sink, const PositionScore& score) {
  sink.text("condition", score.condition);
  if (score.detail) {
    sink.text("detail", *score.detail);
  } else {
    sink.null("detail");
  }
  sink.text("source_plate", score.source_plate);
  sink.unsigned_integer("row", score.coordinate.row);
  sink.unsigned_integer("column", score.coordinate.column);
  sink.optional_float("score", score.score);
  sink.optional_float("unscaled_score", score.unscaled_score);
  sink.optional_float("u_exp", score.u_exp);
  sink.optional_float("u_cont", score.u_cont);
  sink.unsigned_integer("n_exp", score.n_exp);
  sink.optional_float("n_cont", score.n_cont);
  if (score.observed_experimental_replicates)
    write_score_missing_reason_fields(sink, score.missing_reason, *score.observed_experimental_replicates);
}

}  // namespace tarvix::core
