// The read-model queries: one read-only question about a guided project and its answer. The
// dispatcher checks the query's parameters and the freshness of the stages the answer depends on,
// builds the small answers itself and hands the larger ones to their views.
// Thread-safety: runs on the calling thread, takes no lock and keeps nothing between queries. A
// mutating operation may run in another process meanwhile: every record read is one whole version,
// but two records of one answer may come from different moments. Nothing is written except the
// reproducibility density's view cache slot; a failed query returns no partial answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/domain/branch.hpp"
#include "core/qc/components.hpp"
#include "core/reproducibility/reproducibility_result_file.hpp"
#include "platform/core_error.hpp"
#include "project/persistence/project_config.hpp"
#include "project/read_model/artifact_page.hpp"
#include "project/read_model/comparison_plot_view.hpp"
#include "project/read_model/cosine_density_view.hpp"
#include "project/read_model/histogram_view.hpp"
#include "project/read_model/project_snapshot.hpp"
#include "project/read_model/threshold_loss_view.hpp"
#include "project/read_model/threshold_preview.hpp"
#include "project/read_model/prepare_preview.hpp"
#include "project/read_model/threshold_values.hpp"

namespace tarvix::project {

namespace query {

struct Status {};
struct Check {
  bool deep = false;
};
struct ThresholdPreview {
  ThresholdValues thresholds;
};
struct CurationSummary {};
struct PreparePreview {
  PrepareRequest request;
};
struct ArtifactPage {
  std::string artifact_id;  // the artifact's `id` in the snapshot's artifact list
  std::optional<std::string> filter;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};
struct Histogram {
  std::string artifact_id;
  std::string field;
  std::uint64_t bins = 0;
};
struct QcSummary {
  core::Branch branch = core::Branch::original;
};
struct QcThresholdLoss {
  core::Branch branch = core::Branch::original;
};
struct ReproducibilityDensityPlot {
  std::uint64_t bins = 0;
};
struct CosineDensity {
  std::uint64_t points = 0;
  bool include_different_operons = false;
};
struct ComparisonPlot {
  std::uint64_t roc_points = 0;
};

}  // namespace query

// In this order, which is also the order of the answers of QueryResult.
using ReadModelQuery =
    std::variant<query::Status, query::Check, query::ThresholdPreview, query::CurationSummary, query::PreparePreview,
                 query::ArtifactPage, query::Histogram, query::QcSummary, query::QcThresholdLoss,
                 query::ReproducibilityDensityPlot, query::CosineDensity, query::ComparisonPlot>;

// The status snapshot, with the restored-transaction note when transactions were restored.
struct SnapshotAnswer {
  ProjectSnapshot snapshot;
};
// The snapshot of a project that passed its check; it never carries the restored-transaction note.
struct CheckAnswer {
  ProjectSnapshot snapshot;
};

// The answer of the query of the same index in ReadModelQuery.
using QueryResult =
    std::variant<SnapshotAnswer, CheckAnswer, ThresholdPreview, CurationSummary, PreparePreview, ArtifactPage,
                 HistogramView, core::QcComponentsResult, QcThresholdLossView, core::ReproducibilityDensityView,
                 CosineDensityView, ComparisonPlotView>;

// The result kind's name in the JSON form: "snapshot", "check", "threshold_preview", ...,
// "comparison_plot".
std::string_view query_result_kind_name(const QueryResult& result);

// The answer to `query`, of the query's kind, or the first failure: the snapshot's, a parameter out
// of its inclusive range or a stage that is not current (InvalidConfiguration), then the error of the
// called check, reader or view, unchanged. The snapshot comes before the range check, the range check
// before the project file is loaded, the freshness check before any record of the view is read.
Result<QueryResult> run_read_model_query(const ResolvedProject& project, const ReadModelQuery& query);

}  // namespace tarvix::project
