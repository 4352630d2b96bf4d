/*
 * Assembles the figure from three stored tables: the comparison summary, then the original
 * branch's ROC table, then the curated one's. The summary comes first because each curve takes its
 * AUC and class counts from its branch's row there. Both rows must be found before a ROC table is
 * located, and the first failure ends the build without a partial view.
 */
#include "project/read_model/comparison_plot_view.hpp"

#include <vector>

#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/view_records.hpp"

namespace tarvix::project {
namespace {

// With duplicate rows for a branch the first wins. The result points into `rows`, so that vector
// must stay unchanged while it is used.
const core::ComparisonSummaryRow* first_row_of(const std::vector<core::ComparisonSummaryRow>& rows,
                                                std::string_view branch) {
  for (const core::ComparisonSummaryRow& row : rows)
    if (row.branch == branch) return &row;
  return nullptr;
}

// `summary` must be the row of the same `branch`; nothing here compares the two.
Result<BranchRocCurve> read_curve(const platform::OpenFolder& root, core::Branch branch, std::uint64_t roc_points,
                                  const core::ComparisonSummaryRow& summary) {
  const platform::Location table = TARVIX_TRY(locate_view_record(root, ArtifactId(ArtifactKind::ComparisonRoc, branch)));
  return read_branch_roc_curve(table, branch, roc_points, summary);
}

}  // namespace

Result<ComparisonPlotView> build_comparison_plot_view(const platform::OpenFolder& root, const std::string& revision,
                                                      const ProjectConfig& config, std::uint64_t roc_points) {
  // read_branch_roc_curve checks the limit again; checking here refuses a bad one before the
  // summary is located or read.
  TARVIX_TRY(check_roc_curve_point_limit(roc_points));

  const platform::Location summary_path =
      TARVIX_TRY(locate_view_record(root, ArtifactId(ArtifactKind::ComparisonSummary)));
  std::vector<core::ComparisonSummaryRow> rows;
  TARVIX_TRY(core::read_comparison_summary_rows(summary_path, rows));
  const core::ComparisonSummaryRow* original = first_row_of(rows, "original");
  if (original == nullptr)
    return std::unexpected(CoreError::invalid_configuration("comparison summary has no original row"));
  const core::ComparisonSummaryRow* curated = first_row_of(rows, "curated");
  if (curated == nullptr)
    return std::unexpected(CoreError::invalid_configuration("comparison summary has no curated row"));

  ComparisonPlotView view;
  view.revision = revision;
  view.comparison_mode = config.comparison_mode;
  view.original = TARVIX_TRY(read_curve(root, core::Branch::original, roc_points, *original));
  view.curated = TARVIX_TRY(read_curve(root, core::Branch::curated, roc_points, *curated));
  // A difference recorded in the curated row wins over one computed here. Otherwise AUCs of 0.75
  // original and 0.875 curated give 0.125, negative when curation lowered the AUC; if either is
  // absent, the field stays empty.
  if (curated->delta_auc)
    view.delta_auc = curated->delta_auc;
  else if (original->auc && curated->auc)
    view.delta_auc = *curated->auc - *original->auc;
  return view;
}

}  // namespace tarvix::project
