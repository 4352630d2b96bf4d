// The comparison figure: the ROC curves of the original and the curated branch side by side, with
// their AUCs, class counts and the change in AUC that curation brought.
// Thread-safety: runs on the caller's thread, takes no lock and writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"
#include "project/read_model/branch_roc_curve.hpp"

namespace tarvix::project {

struct ComparisonPlotView {
  std::string revision;
  CompareMode comparison_mode = CompareMode::averaged;
  BranchRocCurve original;
  BranchRocCurve curated;
  std::optional<double> delta_auc;
  friend bool operator==(const ComparisonPlotView&, const ComparisonPlotView&) = default;
};

// Reads the project's comparison summary and both registered ROC tables (the curated one only once
// the original one was read). Fails with InvalidConfiguration "comparison summary has no original
// row" or "comparison summary has no curated row" (branch texts compared exactly), "ROC curve point
// limit must be between 2 and 5000", or the error of a reader, unchanged.
Result<ComparisonPlotView> build_comparison_plot_view(const platform::OpenFolder& root, const std::string& revision,
                                                      const ProjectConfig& config, std::uint64_t roc_points);

}  // namespace tarvix::project
