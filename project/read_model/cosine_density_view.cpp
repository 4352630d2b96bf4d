#include "project/read_model/cosine_density_view.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <fmt/format.h>

#include "platform/workers.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/read_model/view_records.hpp"

namespace tarvix::project {
namespace {

// √(2π) in double precision.
constexpr double kSqrtTwoPi = 2.5066282746310002;

// The grid position of point `index`, in this order of operations so that every caller agrees.
double grid_position(std::uint64_t index, double step) { return static_cast<double>(index) * step + (-1.0); }

// Cosines gathered before their terms are added: enough to keep the workers busy, small enough to
// stay in a core's cache while every grid point passes over them.
constexpr std::size_t kKernelBlock = std::size_t{1} << 15;
// Grid points one worker takes at a time.
constexpr std::size_t kPointsPerTask = 4;
// Cosines sifted at a time before their terms are added: the running sum the sifting is judged
// against is renewed this often.
constexpr std::size_t kSiftChunk = 128;

// A term is left out only where adding it could not change the sum, so the sums keep every bit of the
// term-by-term loop. Below half the spacing of the doubles above a sum s in [2^e, 2^(e+1)), that is
// 2^(e-53), a term rounds away; exp(-x) < 2^(e-55) once x > (55 - e) ln 2, which leaves two binades
// for the error of exp and of this bound. Below 2^-64 only terms that underflow to zero (x > 800) are
// left out. The sums only grow, so what an earlier sum leaves out every later one would too.
double negligible_exponent_above(double sum) {
  constexpr double kLnTwo = 0.6931471805599453;
  constexpr double kUnderflowExponent = 800.0;
  if (!(sum >= 0x1p-64)) return kUnderflowExponent;
  return (55.0 - static_cast<double>(std::ilogb(sum))) * kLnTwo;
}

// The distance from the grid point beyond which a cosine's exponent 0.5 z^2, z = distance / bandwidth
// as the terms take it, surely exceeds `exponent`: 2^-20 wider than exact, far more than the rounding
// of z, of its square and of this distance. Infinite when it overflows, so nothing is left out.
double negligible_distance_above(double exponent, double bandwidth) {
  if (!(exponent > 0.0)) return 0.0;
  return bandwidth * std::sqrt(2.0 * exponent) * (1.0 + 0x1p-20);
}

// Adds to `sum` the kernel term at `position` of each cosine, in their order, leaving out those too far
// away to change it.
double add_point_terms(double position, std::span<const double> cosines, double bandwidth, double sum) {
  std::array<std::uint32_t, kSiftChunk> counted;
  for (std::size_t first = 0; first < cosines.size(); first += kSiftChunk) {
    const std::span<const double> chunk = cosines.subspan(first, std::min(kSiftChunk, cosines.size() - first));
    const double far = negligible_distance_above(negligible_exponent_above(sum), bandwidth);
    // Sifted without a branch on each cosine; a NaN distance would be kept.
    std::size_t kept = 0;
    for (std::size_t j = 0; j < chunk.size(); ++j) {
      counted[kept] = static_cast<std::uint32_t>(j);
      kept += std::abs(position - chunk[j]) > far ? 0 : 1;
    }
    for (std::size_t k = 0; k < kept; ++k) {
      const double z = (position - chunk[counted[k]]) / bandwidth;
      sum += std::exp(-0.5 * (z * z));
    }
  }
  return sum;
}

// Adds the kernel term of every cosine of `block` to each grid point's sum. Each point's sum is one
// worker's, its terms added in the order of the block: the same bits whatever the number of workers.
void add_kernel_terms(std::span<const double> block, double step, double bandwidth, std::vector<double>& sums) {
  const std::size_t tasks = (sums.size() + kPointsPerTask - 1) / kPointsPerTask;
  platform::WorkerPool::shared_default().for_each_index(tasks, [&](std::size_t task) {
    const std::size_t last = std::min(sums.size(), (task + 1) * kPointsPerTask);
    for (std::size_t i = task * kPointsPerTask; i < last; ++i)
      sums[i] = add_point_terms(grid_position(i, step), block, bandwidth, sums[i]);
  });
}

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

namespace {

// The finite cosines of one branch's pairs within one cluster and across clusters, in table order.
struct BranchCosines {
  std::vector<double> within;
  std::vector<double> across;
};

// One pass over the table gathers the cosines of both series (those across clusters only when asked).
Result<BranchCosines> gather_cosines(const platform::InputFile& opened, const platform::Location& pairs_table,
                                     bool within, bool across) {
  BranchCosines cosines;
  TARVIX_TRY(for_each_cosine_row(opened, pairs_table, [&](const core::CosineRow& row) {
    if (!row.cosine || !std::isfinite(*row.cosine)) return;
    if (row.same_cluster && within) cosines.within.push_back(*row.cosine);
    if (!row.same_cluster && across) cosines.across.push_back(*row.cosine);
  }));
  return cosines;
}

CosineDensitySeries density_series(std::span<const double> cosines, core::Branch branch, bool same_operon,
                                   std::uint64_t points) {
  // Welford's running mean and sum of squared deviations.
  std::uint64_t count = 0;
  double mean = 0.0;
  double squared_deviations = 0.0;
  for (const double cosine : cosines) {
    ++count;
    const double old_mean = mean;
    mean = mean + (cosine - mean) / static_cast<double>(count);
    squared_deviations = squared_deviations + (cosine - mean) * (cosine - old_mean);
  }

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
  for (std::size_t first = 0; first < cosines.size(); first += kKernelBlock)
    add_kernel_terms(cosines.subspan(first, std::min(kKernelBlock, cosines.size() - first)), step, bandwidth, sums);

  const double scale = (bandwidth * n) * kSqrtTwoPi;
  series.bandwidth = bandwidth;
  series.points.reserve(points);
  for (std::uint64_t i = 0; i < points; ++i) series.points.push_back(PlotPoint{grid_position(i, step), sums[i] / scale});
  return series;
}

}  // namespace

Result<CosineDensitySeries> build_cosine_density(const platform::InputFile& opened,
                                                 const platform::Location& pairs_table, core::Branch branch,
                                                 bool same_operon, std::uint64_t points) {
  TARVIX_TRY(check_cosine_density_points(points));
  const BranchCosines cosines = TARVIX_TRY(gather_cosines(opened, pairs_table, same_operon, !same_operon));
  return density_series(same_operon ? cosines.within : cosines.across, branch, same_operon, points);
}

Result<CosineDensityView> build_cosine_density_view(const platform::OpenFolder& root, const std::string& revision,
                                                    const ProjectConfig& config, std::uint64_t points,
                                                    bool include_different_operons) {
  TARVIX_TRY(check_cosine_density_points(points));
  CosineDensityView view;
  view.revision = revision;
  view.comparison_mode = config.comparison_mode;
  const auto read_branch = [&](core::Branch branch) -> Result<BranchCosines> {
    const platform::Location pairs =
        TARVIX_TRY(locate_view_record(root, ArtifactId(ArtifactKind::ComparisonPairs, branch)));
    // Both series come from one pass over one opening, so a table replaced meanwhile cannot mix two versions.
    const platform::InputFile opened = TARVIX_TRY(open_view_table(pairs));
    return gather_cosines(opened, pairs, true, include_different_operons);
  };
  const auto add_series = [&](const BranchCosines& cosines, core::Branch branch) {
    view.series.push_back(density_series(cosines.within, branch, true, points));
    if (include_different_operons) view.series.push_back(density_series(cosines.across, branch, false, points));
  };
  // Reading a table is the one part the workers cannot share, and it takes longer than the sums: the
  // two tables are read at once, then every worker takes the sums of each series in turn.
  constexpr std::array kBranches{core::Branch::original, core::Branch::curated};
  std::array<std::optional<Result<BranchCosines>>, kBranches.size()> read;
  platform::WorkerPool::shared_default().for_each_index(kBranches.size(), [&](std::size_t task) {
    read[task].emplace(read_branch(kBranches[task]));
  });
  for (const std::optional<Result<BranchCosines>>& cosines : read)
    if (!*cosines) return std::unexpected(cosines->error());
  for (std::size_t task = 0; task < kBranches.size(); ++task) add_series(**read[task], kBranches[task]);
  return view;
}

}  // namespace tarvix::project
