#include "project/read_model/branch_roc_curve.hpp"

#include <cmath>
#include <fmt/format.h>

#include "project/read_model/view_records.hpp"

namespace tarvix::project {
namespace {

std::optional<PlotPoint> usable_point(const core::RocRow& row) {
  if (!row.tpr || !row.fpr || !std::isfinite(*row.tpr) || !std::isfinite(*row.fpr)) return std::nullopt;
  return PlotPoint{*row.fpr, *row.tpr};
}

// Every `stride`-th of `count` points, so that about `limit` of them remain.
std::uint64_t sampling_stride(std::uint64_t count, std::uint64_t limit) {
  const std::uint64_t gaps = count == 0 ? 0 : count - 1;
  const std::uint64_t slots = limit - 1;
  const std::uint64_t stride = gaps / slots + (gaps % slots != 0 ? 1 : 0);
  return stride == 0 ? 1 : stride;
}

}  // namespace

Result<void> check_roc_curve_point_limit(std::uint64_t limit) {
  if (limit < kMinRocCurvePoints || limit > kMaxRocCurvePoints)
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("ROC curve point limit must be between 2 and {}", kMaxRocCurvePoints)));
  return {};
}

Result<BranchRocCurve> read_branch_roc_curve(const platform::Location& roc_table, core::Branch branch,
                                             std::uint64_t limit, const core::ComparisonSummaryRow& summary) {
  TARVIX_TRY(check_roc_curve_point_limit(limit));
  // Both passes read one opening of the table, so a table replaced in between cannot mix two versions.
  const platform::InputFile table = TARVIX_TRY(open_view_table(roc_table));

  std::uint64_t usable = 0;
  TARVIX_TRY(for_each_roc_row(table, roc_table, [&](const core::RocRow& row) {
    if (usable_point(row)) ++usable;
  }));
  const std::uint64_t stride = sampling_stride(usable, limit);

  BranchRocCurve curve{branch, summary.auc, summary.positive_count, summary.negative_count, {}};
  std::uint64_t index = 0;
  std::optional<PlotPoint> last;
  TARVIX_TRY(for_each_roc_row(table, roc_table, [&](const core::RocRow& row) {
    const std::optional<PlotPoint> point = usable_point(row);
    if (!point) return;
    // A table rewritten in place between the passes may hold more points; the limit holds all the same.
    if (index % stride == 0 && curve.points.size() < limit) curve.points.push_back(*point);
    last = point;
    ++index;
  }));
  if (last && (curve.points.empty() || curve.points.back() != *last)) {
    if (curve.points.size() == limit) curve.points.pop_back();
    curve.points.push_back(*last);
  }
  return curve;
}

}  // namespace tarvix::project
