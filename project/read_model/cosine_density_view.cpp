#include "project/read_model/cosine_density_view.hpp"

#include <algorithm>
#include <cmath>
#include <vector>
#include <fmt/format.h>

#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/view_records.hpp"

namespace tarvix::project {
namespace {

// √(2π) in double precision.
constexpr double kSqrtTwoPi = 2.5066282746310002;

// The grid position of point `index`, in this order of operations so that every caller agrees.
double grid_position(std::uint64_t index, double step) { return static_cast<double>(index) * step + (-1.0); }

}  // namespace

Result<void> check_cosine_density_points(std::uint64_t points) {
  if (points < kMinCosineDensityPoints || points > kMaxCosineDensityPoints)
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("cosine-density points must be between 21 and {}", kMaxCosineDensityPoints)));
  return {};
}

Result<CosineDensitySeries> build_cosine_density(const platform::Location& pairs_table, core::Branch branch,
                                                 bool same_operon, std::uint64_t points) {
  TARVIX_TRY(check_cosine_density_points(points));
  const platform::InputFile opened = TARVIX_TRY(open_view_table(pairs_table));
  return build_cosine_density(opened, pairs_table, branch, same_operon, points);
}

Result<CosineDensitySeries> build_cosine_density(const platform::InputFile& opened,
                                                 const platform::Location& pairs_table, core::Branch branch,
                                                 bool same_operon, std::uint64_t points) {
  TARVIX_TRY(check_cosine_density_points(points));

  const auto counted = [same_operon](const core::CosineRow& row) {
    return row.same_cluster == same_operon && row.cosine && std::isfinite(*row.cosine);
  };

  // Welford's running mean and sum of squared deviations.
  std::uint64_t count = 0;
  double mean = 0.0;
  double squared_deviations = 0.0;
  TARVIX_TRY(for_each_cosine_row(opened, pairs_table, [&](const core::CosineRow& row) {
    if (!counted(row)) return;
    const double cosine = *row.cosine;
    ++count;
    const double old_mean = mean;
    mean = mean + (cosine - mean) / static_cast<double>(count);
    squared_deviations = squared_deviations + (cosine - mean) * (cosine - old_mean);
  }));

  CosineDensitySeries series;
  series.branch = branch;
  series.same_operon = same_operon;
  series.observation_count = count;
  if (count < 2) return series;

  const double n = static_cast<double>(count);
  const double deviation = std::sqrt(squared_deviations / (n - 1.0));
  const double reference = std::pow(n, -0.2) * (deviation * 1.06);
  const double step = 2.0 / static_cast<double>(points - 1);
  // Never narrower than the grid spacing; equal cosines (no spread) get the spacing itself.
  const double bandwidth = std::isnan(reference) ? step : std::max(reference, step);

  std::vector<double> sums(points, 0.0);
  TARVIX_TRY(for_each_cosine_row(opened, pairs_table, [&](const core::CosineRow& row) {
    if (!counted(row)) return;
    const double cosine = *row.cosine;
    for (std::uint64_t i = 0; i < points; ++i) {
      const double z = (grid_position(i, step) - cosine) / bandwidth;
      sums[i] += std::exp(-0.5 * (z * z));
    }
  }));

  const double scale = (bandwidth * n) * kSqrtTwoPi;
  series.bandwidth = bandwidth;
  series.points.reserve(points);
  for (std::uint64_t i = 0; i < points; ++i) series.points.push_back(PlotPoint{grid_position(i, step), sums[i] / scale});
  return series;
}

Result<CosineDensityView> build_cosine_density_view(const platform::OpenFolder& root, const std::string& revision,
                                                    const ProjectConfig& config, std::uint64_t points,
                                                    bool include_different_operons) {
  TARVIX_TRY(check_cosine_density_points(points));
  CosineDensityView view;
  view.revision = revision;
  view.comparison_mode = config.comparison_mode;
  for (const core::Branch branch : {core::Branch::original, core::Branch::curated}) {
    const platform::Location pairs =
        TARVIX_TRY(locate_view_record(root, ArtifactId(ArtifactKind::ComparisonPairs, branch)));
    // Every pass of both series reads one opening, so a table replaced meanwhile cannot mix two versions.
    const platform::InputFile opened = TARVIX_TRY(open_view_table(pairs));
    view.series.push_back(TARVIX_TRY(build_cosine_density(opened, pairs, branch, true, points)));
    if (include_different_operons)
      view.series.push_back(TARVIX_TRY(build_cosine_density(opened, pairs, branch, false, points)));
  }
  return view;
}

}  // namespace tarvix::project
