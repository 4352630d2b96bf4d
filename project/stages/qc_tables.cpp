/*
 * Writes the QC result of one branch to disk: first the result file, then a table for each
 * component that has a value, and last the threshold suggestions if asked for. The small field
 * functions define the columns of a row and are handed to SummaryRows with the rows. A component
 * without a value goes to the list of superseded tables instead, provided its file exists. The
 * first step that fails ends the run, and its error replaces both lists, so the caller does not
 * learn which files were already written.
 */
#include "project/stages/qc_tables.hpp"

#include <array>
#include <span>
#include <string_view>

#include "core/native/native_table.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/project_records.hpp"
#include "project/stages/summary_rows.hpp"
#include "project/stages/threshold_suggestions.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;
using core::TableFieldSink;

// The five texts of a plate key; an absent detail is the empty text in every QC table.
void write_plate_key_fields(TableFieldSink& sink, const core::PlateKey& plate) {
  sink.text("condition", plate.condition.text);
  // A row with no detail and one whose detail is the empty text look the same in the table.
  sink.text("detail", plate.detail.value_or(""));
  sink.text("source_plate", plate.source_plate.text);
  sink.text("batch", plate.batch.text);
  sink.text("replicate", plate.replicate.text);
}

// The five plate fields and these three give the eight names of kReplicateColumns in the same
// order; a change to one side needs the same change on the other.
void write_replicate_fields(TableFieldSink& sink, const core::ReplicateQcSummary& replicate) {
  write_plate_key_fields(sink, replicate.plate);
  sink.unsigned_integer("comparisons", replicate.comparisons);
  sink.optional_float("mean_p", replicate.mean_p);
  sink.optional_float("mean_u", replicate.mean_u);
}

// The condition, detail ("" when absent) and batch of a per-condition row.
template <typename Row>
void write_condition_key_fields(TableFieldSink& sink, const Row& row) {
  // Shared by both per-condition tables, whose rows hold condition and batch as plain members,
  // without the text member that the plate key's parts have.
  sink.text("condition", row.condition);
  sink.text("detail", row.detail.value_or(""));
  sink.text("batch", row.batch);
}

// Mean U comes before mean P here, the reverse of the replicate table; kConditionMwColumns follows
// this order.
void write_condition_mw_fields(TableFieldSink& sink, const core::ConditionMwVarianceSummary& row) {
  write_condition_key_fields(sink, row);
  sink.optional_float("mean_u_variance", row.mean_u_variance);
  sink.optional_float("mean_p_variance", row.mean_p_variance);
}

// Four fields in all, with no column list beside them, so nothing else needs to change along with
// the names here.
void write_direct_variance_fields(TableFieldSink& sink, const core::DirectVarianceSummary& row) {
  write_condition_key_fields(sink, row);
  sink.optional_float("direct_variance", row.direct_variance);
}

// The replicate and condition tables name their columns even when they have no rows.
constexpr std::array<std::string_view, 8> kReplicateColumns = {"condition", "detail",      "source_plate", "batch",
                                                               "replicate", "comparisons", "mean_p",       "mean_u"};
// Three key names and two variances make five. A name left out without lowering the size would
// still compile and leave an empty column name at the end.
constexpr std::array<std::string_view, 5> kConditionMwColumns = {"condition", "detail", "batch", "mean_u_variance",
                                                                 "mean_p_variance"};

// The result file as the step write_cache, with the flag tested around both ends of the step.
Result<void> write_qc_summary(const platform::Location& path, const core::QcComponentsResult& result, bool replace,
                              const core::AnalysisContext& context) {
  // Tested before the progress object exists, so a run that is already cancelled never starts the
  // step.
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::AnalysisProgress progress(context, core::AnalysisStep::write_cache, core::Progress::count(0, std::nullopt));
  TARVIX_TRY(core::check_cancelled(context.cancel));
  TARVIX_TRY(core::write_qc_result_file(path, result, replace));
  // Stopping here fails the call although the result file is already written, and the step is not
  // marked finished.
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::finish_analysis_progress(progress);
  // The flag can be raised from another thread while the step is being finished; this test still
  // catches it.
  TARVIX_TRY(core::check_cancelled(context.cancel));
  return {};
}

}  // namespace

Result<QcTablesWritten> write_qc_tables(const platform::OpenFolder& root, core::Branch branch,
                                        const core::QcComponentsResult& result, bool suggestions, bool replace,
                                        const core::AnalysisContext& context) {
  QcTablesWritten out;
  const auto path_of = [&](ArtifactKind kind) { return registered_artifact_path(root, ArtifactId(kind, branch)); };
  const auto write = [&](ArtifactKind kind, const core::TableRows& rows,
                         const core::AnalysisContext& table_context) -> Result<void> {
    const platform::Location path = path_of(kind);
    TARVIX_TRY(core::write_table_rows(path, rows, replace, table_context));
    // Reached only after a successful write, so the list never names a table whose write failed.
    out.written.push_back(path);
    return {};
  };
  const auto note_superseded = [&](ArtifactKind kind) {
    if (const platform::Location path = path_of(kind); platform::entry_exists(path).value_or(false))
      out.superseded.push_back(path);
  };

  const platform::Location summary = path_of(ArtifactKind::QcSummary);
  TARVIX_TRY(write_qc_summary(summary, result, replace, context));
  out.written.push_back(summary);

  // The pointer decides, not the number of rows: null means the component has no value to write.
  if (const auto* z = result.z_normality.value()) {
    // This table has a writer of its own rather than SummaryRows, so its path is recorded here and
    // not by the write helper.
    const platform::Location plates = path_of(ArtifactKind::QcPlates);
    TARVIX_TRY(write_plate_qc_records(plates, z->plates, replace, context));
    out.written.push_back(plates);
  } else {
    // For example, with this component disabled and a plates table left from an earlier run, the
    // path goes into superseded and written does not mention it.
    note_superseded(ArtifactKind::QcPlates);
  }
  if (const auto* plate_qc = result.plate_mann_whitney.value()) {
    // The span only views the rows inside the result, so nothing is copied and the result must
    // stay alive during the write.
    TARVIX_TRY(write(ArtifactKind::QcReplicates,
                     SummaryRows(std::span(plate_qc->replicates), write_replicate_fields, kReplicateColumns), context));
  } else {
    note_superseded(ArtifactKind::QcReplicates);
  }
  if (const auto* rows = result.condition_mw_variance.value()) {
    TARVIX_TRY(write(ArtifactKind::QcConditionMwVariance,
                     SummaryRows(std::span(*rows), write_condition_mw_fields, kConditionMwColumns), context));
  } else {
    note_superseded(ArtifactKind::QcConditionMwVariance);
  }
  if (const auto* rows = result.direct_variance.value()) {
    // Written to completion once started: its own flag, which nothing raises, and no listener.
    TARVIX_TRY(write(ArtifactKind::QcDirectVariance, SummaryRows(std::span(*rows), write_direct_variance_fields),
                     core::AnalysisContext{}));
  } else {
    note_superseded(ArtifactKind::QcDirectVariance);
  }
  // Neither this line nor the call looks at the branch, so the caller's flag alone decides whether
  // suggestions are written. If they fail, the whole call fails, even though the tables are done.
  if (suggestions) out.written.push_back(TARVIX_TRY(write_threshold_suggestions(root, result, replace)));
  return out;
}

}  // namespace tarvix::project
