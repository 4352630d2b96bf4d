// One branch's stored ROC curve, reduced to a bounded number of points for a figure: every s-th
// usable point (both rates present and finite) in table order, plus the last usable point, together
// with the branch's AUC and class counts from the comparison summary.
// Thread-safety: runs on the caller's thread, takes no lock and writes nothing. The table is opened
// once and streamed twice from its start (a JSON table is read whole in each pass); at most `limit`
// points are held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/domain/branch.hpp"
#include "core/tables/comparison_summary_rows.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/read_model/plot_point.hpp"

namespace tarvix::project {

inline constexpr std::uint64_t kMinRocCurvePoints = 2;
inline constexpr std::uint64_t kMaxRocCurvePoints = 5000;

struct BranchRocCurve {
  core::Branch branch = core::Branch::original;
  std::optional<double> auc;
  std::uint64_t positive_count = 0;
  std::uint64_t negative_count = 0;
  std::vector<PlotPoint> points;  // x the false positive rate, y the true positive rate, table order
  friend bool operator==(const BranchRocCurve&, const BranchRocCurve&) = default;
};

// InvalidConfiguration "ROC curve point limit must be between 2 and 5000" for a limit outside that range.
Result<void> check_roc_curve_point_limit(std::uint64_t limit);

// Fails with the error of check_roc_curve_point_limit, else with the error of reading the table in
// either pass.
Result<BranchRocCurve> read_branch_roc_curve(const platform::Location& roc_table, core::Branch branch,
                                             std::uint64_t limit, const core::ComparisonSummaryRow& summary);

}  // namespace tarvix::project
