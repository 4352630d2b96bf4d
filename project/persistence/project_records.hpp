// The project record files that hold a list of rows of one type: the plate list and the unmatched
// files of prepare, the gene map, the cluster assignments, each branch's per-plate QC table, the
// threshold suggestions and the comparison summary. One writer serves them all; the target's
// extension, exactly "json" or "tarvixt", chooses a compact JSON array or a native table (row count
// patched into the temporary file once the rows are out). The write is atomic: on any failure the
// temporary file is gone and the target keeps its previous content; an existing target is refused
// with "output exists" unless replacing was asked for. The cancellation flag is tested before the
// start, between native rows and before the rename; once the file is in place the write has
// succeeded.
// Thread-safety: runs on the calling thread; the context's flag may be raised from any thread.
// Lifetime: a row source is only used during the call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "core/domain/event.hpp"
#include "core/native/native_table.hpp"
#include "core/qc/z_score.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/record_rows.hpp"
#include "project/persistence/stage_operation.hpp"

namespace tarvix::project {

// Rows produced one at a time; each is written as soon as it is produced.
template <typename Row>
struct RecordRowSource {
  // The next row; none once the rows are exhausted.
  std::function<std::optional<Row>()> next;
  // The number of rows, or an exact upper bound of it, when known beforehand (the progress total).
  std::optional<std::uint64_t> upper_bound;
};

// Rows after the first are written as indefinite-length maps for row types whose key count varies.
template <typename Row>
inline constexpr bool kIndefiniteLaterRecordRows = core::kIndefiniteLaterTableRows<Row>;
template <>
inline constexpr bool kIndefiniteLaterRecordRows<core::PlateZSummary> = true;

// A plate's QC summary is written as its flattened table row.
void write_record_fields(core::TableFieldSink& sink, const core::PlateZSummary& summary);

template <typename Row>
concept ProjectRecordRow = requires(core::TableFieldSink& sink, const Row& row) { write_record_fields(sink, row); };

// Reports step `write_cache` (JSON, indeterminate) or `write_table` (native, the row count as total, one
// Advanced per 256 rows and one for the rest) to the context's sink. Failures:
// InvalidConfiguration "project records must be JSON metadata or native binary results" for any
// other extension (nothing is touched); Io "output exists" at the target; Io at the parent folder
// when it or the temporary file cannot be made; Serialization for what the JSON writer or the CBOR
// encoder refuses (a path that is not valid UTF-8) and for a failed native flush; Io at the target
// for a failed JSON flush, flush to disk or rename; Cancelled.
template <ProjectRecordRow Row>
Result<void> write_project_records(const platform::Location& target, std::span<const Row> rows, bool replace,
                                   const core::AnalysisContext& context) {
  class Rows final : public core::TableRows {
   public:
    explicit Rows(std::span<const Row> rows) : rows_(rows) {}
    std::size_t size() const override { return rows_.size(); }
    void write_fields(std::size_t index, core::TableFieldSink& sink) const override {
      write_record_fields(sink, rows_[index]);
    }
    bool indefinite_later_rows() const override { return kIndefiniteLaterRecordRows<Row>; }

   private:
    std::span<const Row> rows_;
  };
  return core::write_table_rows(target, Rows(rows), replace, context);
}

template <ProjectRecordRow Row>
Result<void> write_project_records(const platform::Location& target, RecordRowSource<Row>& rows, bool replace,
                                   const core::AnalysisContext& context) {
  class Rows final : public core::TableRowSource {
   public:
    explicit Rows(RecordRowSource<Row>& source) : source_(source) {}
    std::optional<std::uint64_t> total() const override { return source_.upper_bound; }
    bool next() override {
      current_.reset();
      if (source_.next) current_ = source_.next();
      return current_.has_value();
    }
    void write_fields(core::TableFieldSink& sink) const override { write_record_fields(sink, *current_); }
    bool indefinite_later_rows() const override { return kIndefiniteLaterRecordRows<Row>; }

   private:
    RecordRowSource<Row>& source_;
    std::optional<Row> current_;
  };
  Rows source(rows);
  return core::write_table_row_source(target, source, replace, context);
}

// "inputs/unmatched-files.json": always replaces; never cancelled, no events.
Result<void> write_unmatched_file_records(const platform::Location& target, std::span<const UnmatchedFile> rows);

// "inputs/plates.json": never cancelled, no events.
Result<void> write_manifest_records(const platform::Location& target, std::span<const core::ManifestRecord> rows,
                                    bool replace);

// "inputs/gene-map.json": always replaces; the caller's context (an adapter of stage score).
Result<void> write_gene_map_records(const platform::Location& target, std::span<const core::GeneMapEntry> rows,
                                    const core::AnalysisContext& context);

// "inputs/clusters.json": always replaces. Runs the whole calling order around the write itself:
// the operation's cancellation check (Cancelled before anything is written), a progress adapter of
// stage compare lending the operation's flag, the write, finishing the adapter (its error wins), the
// cancellation check again, then the write's own result.
Result<void> write_cluster_assignment_records(StageOperation& operation, const platform::Location& target,
                                              std::span<const core::ClusterAssignment> rows);

// "qc/original-plates.tarvixt" or "qc/curated-plates.tarvixt": one row per summary, in order; the
// caller's context (an adapter of stage normalize or thresholds).
Result<void> write_plate_qc_records(const platform::Location& target, std::span<const core::PlateZSummary> summaries,
                                    bool replace, const core::AnalysisContext& context);

// "qc/threshold-suggestions.tarvixt": the source is consumed as the rows are written; never
// cancelled, no events.
Result<void> write_threshold_suggestion_records(const platform::Location& target,
                                                RecordRowSource<ThresholdSuggestion>& rows, bool replace);

// "comparison/summary.tarvixt": the original row, then the curated row; never cancelled, no events.
Result<void> write_comparison_summary_records(const platform::Location& target,
                                              const std::array<ComparisonSummaryRecord, 2>& rows, bool replace);

}  // namespace tarvix::project
