// The cosine density figure: for each branch, a Gaussian kernel density estimate of the cosine
// similarities of the gene pairs the compare stage evaluated, within one cluster and, on request,
// across clusters.
// Thread-safety: takes no lock and writes nothing; the two pairs tables of the view are read at once on
// two workers of the default pool, and the kernel sums are shared among its workers by grid point, each
// point's terms added in table order, so the figure is the same whatever their number. A term too small
// to change the sum it would join is left out, which keeps every bit of the sum. Each pairs table is
// opened once and read once for all of its series; the finite cosines of the series asked for are held
// (8 bytes each) while their sums are taken, since a second pass over the table would cost more than
// the sums themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/branch.hpp"
#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"
#include "project/read_model/plot_point.hpp"

namespace tarvix::project {

inline constexpr std::uint64_t kMinCosineDensityPoints = 21;
inline constexpr std::uint64_t kMaxCosineDensityPoints = 501;

struct CosineDensitySeries {
  core::Branch branch = core::Branch::original;
  bool same_operon = true;
  std::uint64_t observation_count = 0;
  std::optional<double> bandwidth;  // absent below two observations
  std::vector<PlotPoint> points;    // empty below two observations, else one per grid point
  friend bool operator==(const CosineDensitySeries&, const CosineDensitySeries&) = default;
};

struct CosineDensityView {
  std::string revision;
  CompareMode comparison_mode = CompareMode::averaged;
  // original within, [original across], curated within, [curated across]
  std::vector<CosineDensitySeries> series;
  friend bool operator==(const CosineDensityView&, const CosineDensityView&) = default;
};

// InvalidConfiguration "cosine-density points must be between 21 and 501" for a count outside that range.
Result<void> check_cosine_density_points(std::uint64_t points);

// One series over the pairs whose `same_cluster` equals `same_operon` and whose cosine is finite.
// Fails with the error of check_cosine_density_points, else with the error of reading the table.
Result<CosineDensitySeries> build_cosine_density(const platform::Location& pairs_table, core::Branch branch,
                                                 bool same_operon, std::uint64_t points);
// The same over the table already opened (open_view_table) at `pairs_table`, read from its first byte.
Result<CosineDensitySeries> build_cosine_density(const platform::InputFile& opened,
                                                 const platform::Location& pairs_table, core::Branch branch,
                                                 bool same_operon, std::uint64_t points);

// The view over the project's two registered pairs tables, with the revision and the project file
// the caller loaded; the point count is checked before anything is read, and the first error ends it.
Result<CosineDensityView> build_cosine_density_view(const platform::OpenFolder& root, const std::string& revision,
                                                    const ProjectConfig& config, std::uint64_t points,
                                                    bool include_different_operons);

}  // namespace tarvix::project
