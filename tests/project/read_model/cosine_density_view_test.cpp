#include "project/read_model/cosine_density_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/workers.hpp"
#include "project/read_model/view_records.hpp"
#include "tests/project/read_model/native_table_fixture.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace cosine_density_view_test {
namespace {

namespace fs = std::filesystem;
using core::Branch;

TEST(CosineDensity, ReproducesTheTwoCosineExampleToTheLastDigit) {
  testing::ScratchDir dir;
  const fs::path table = dir.write("pairs.csv",
                                   "gene_a,gene_b,same_cluster,cosine\n"
                                   "a,b,true,0.2\n"
                                   "a,c,false,0.9\n"
                                   "b,c,true,\n"
                                   "b,d,true,inf\n"
                                   "c,d,true,0.4\n");
  const auto series = build_cosine_density(platform::Location::outside(table), Branch::curated, true, 21);
  ASSERT_TRUE(series) << series.error().message();
  EXPECT_EQ(series->branch, Branch::curated);
  EXPECT_TRUE(series->same_operon);
  EXPECT_EQ(series->observation_count, 2u);
  EXPECT_EQ(series->bandwidth, 0.13050130781456112);
  ASSERT_EQ(series->points.size(), 21u);
  EXPECT_EQ(series->points[0].x, -1.0);
  EXPECT_NEAR(series->points[0].y, 6.66e-19, 0.01e-19);
  EXPECT_EQ(series->points[13].x, 0.30000000000000004);
  EXPECT_EQ(series->points[13].y, 2.279244803828555);
  EXPECT_EQ(series->points[12].y, 2.0008321698603626);
  EXPECT_NEAR(series->points[14].y, 2.0008321698603626, 1e-14);
  EXPECT_NEAR(series->points[20].x, 1.0, 1e-15);
}

TEST(CosineDensity, UsesTheGridSpacingAsBandwidthForEqualCosines) {
  testing::ScratchDir dir;
  std::string text = "same_cluster,cosine\n";
  for (int i = 0; i < 20; ++i) text += "true,0.5\n";
  const auto series = build_cosine_density(platform::Location::outside(dir.write("pairs.csv", text)), Branch::original, true, 21);
  ASSERT_TRUE(series) << series.error().message();
  EXPECT_EQ(series->observation_count, 20u);
  EXPECT_EQ(series->bandwidth, 0.1);
  // x = 0.5 is grid point 15: the peak of twenty identical kernels.
  EXPECT_DOUBLE_EQ(series->points[15].y, 1.0 / (0.1 * 2.5066282746310002));
}

TEST(CosineDensity, GivesNoBandwidthAndNoPointsBelowTwoObservations) {
  testing::ScratchDir dir;
  const fs::path table = dir.write("pairs.csv", "same_cluster,cosine\ntrue,0.3\nfalse,0.1\nfalse,\n");
  for (const bool same_operon : {true, false}) {
    const auto series = build_cosine_density(platform::Location::outside(table), Branch::original, same_operon, 21);
    ASSERT_TRUE(series) << series.error().message();
    EXPECT_EQ(series->observation_count, 1u);
    EXPECT_FALSE(series->bandwidth);
    EXPECT_TRUE(series->points.empty());
  }
}

TEST(CosineDensity, RefusesAPointCountOutsideItsRangeBeforeReadingAnything) {
  for (const std::uint64_t points : {0u, 1u, 20u, 502u}) {
    const auto series = build_cosine_density(platform::Location::outside("/nonexistent/pairs.csv"), Branch::original, true, points);
    ASSERT_FALSE(series) << points;
    EXPECT_EQ(series.error().kind(), ErrorKind::InvalidConfiguration);
    EXPECT_EQ(series.error().text(), "cosine-density points must be between 21 and 501");
  }
}

TEST(CosineDensity, ReadsJsonArraysAndPassesOnTheReadersErrors) {
  testing::ScratchDir dir;
  const auto json = build_cosine_density(
      platform::Location::outside(dir.write("pairs.json", R"([{"same_cluster":true,"cosine":0.2},{"same_cluster":true,"cosine":null},)"
                                                  R"({"same_cluster":true,"cosine":0.4}])")),
      Branch::original, true, 21);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(json->bandwidth, 0.13050130781456112);

  const auto bad_cell = build_cosine_density(platform::Location::outside(dir.write("bad.csv", "same_cluster,cosine\ntrue,high\n")),
                                             Branch::original, true, 21);
  ASSERT_FALSE(bad_cell);
  EXPECT_EQ(bad_cell.error().kind(), ErrorKind::Serialization);

  // Upper-case "TARVIXT" is not a native table: the bytes are read as delimited text.
  const auto not_native = build_cosine_density(platform::Location::outside(dir.write("pairs.TARVIXT", "same_cluster,cosine\ntrue,0.2\ntrue,0.4\n")),
                                               Branch::original, true, 21);
  ASSERT_TRUE(not_native) << not_native.error().message();
  EXPECT_EQ(not_native->observation_count, 2u);

  const auto missing = build_cosine_density(platform::Location::outside(dir.path() / "missing.tarvixt"), Branch::original, true, 21);
  ASSERT_FALSE(missing);
}

// The series as a plain loop gives it: a running mean and deviation, then each grid point's kernel
// terms added one cosine after another in table order.
CosineDensitySeries plain_series(const std::vector<double>& cosines, bool same_operon, std::uint64_t points) {
  CosineDensitySeries series;
  series.same_operon = same_operon;
  series.observation_count = cosines.size();
  double mean = 0.0, squared_deviations = 0.0;
  for (std::size_t k = 0; k < cosines.size(); ++k) {
    const double old_mean = mean;
    mean = mean + (cosines[k] - mean) / static_cast<double>(k + 1);
    squared_deviations = squared_deviations + (cosines[k] - mean) * (cosines[k] - old_mean);
  }
  const double n = static_cast<double>(cosines.size());
  const double step = 2.0 / static_cast<double>(points - 1);
  const double reference = std::pow(n, -0.2) * (std::sqrt(squared_deviations / (n - 1.0)) * 1.06);
  const double bandwidth = std::isnan(reference) ? step : std::max(reference, step);
  series.bandwidth = bandwidth;
  for (std::uint64_t i = 0; i < points; ++i) {
    const double x = static_cast<double>(i) * step + (-1.0);
    double sum = 0.0;
    for (const double cosine : cosines) {
      const double z = (x - cosine) / bandwidth;
      sum += std::exp(-0.5 * (z * z));
    }
    series.points.push_back(PlotPoint{x, sum / ((bandwidth * n) * 2.5066282746310002)});
  }
  return series;
}

// One row of a pairs table: whether both genes share a cluster, and the cosine cell (none when empty).
struct Pair {
  bool same_cluster = true;
  std::optional<double> cosine;
};

std::vector<Pair> within_cluster(const std::vector<double>& cosines) {
  std::vector<Pair> pairs;
  for (const double cosine : cosines) pairs.push_back(Pair{true, cosine});
  return pairs;
}

// A value in [0, 1) that wanders without pattern as k counts up.
double wander(std::size_t k) {
  const double x = static_cast<double>(k) * 0.6180339887498949;
  return x - std::floor(x);
}

// Enough pairs for the cosines of each series to fill several blocks of the kernel sums, with extreme,
// signed-zero, subnormal and uncounted values among them.
std::vector<Pair> spread_with_odd_values() {
  std::vector<Pair> pairs;
  for (std::size_t k = 0; k < 140000; ++k) {
    const bool same = k % 3 != 0;
    double cosine = std::sin(static_cast<double>(k) * 0.7310000001) * (same ? 0.6 : 0.95);
    if (k % 1009 == 0) cosine = -0.0;
    if (k % 1013 == 0) cosine = 5e-324;
    if (k % 997 == 0) cosine = k % 2 == 0 ? 1.0 : -1.0;
    if (k % 101 == 0) {
      pairs.push_back(Pair{same, std::nullopt});
      continue;
    }
    if (k % 103 == 0) cosine = k % 2 == 0 ? std::nan("") : -INFINITY;
    pairs.push_back(Pair{same, cosine});
  }
  return pairs;
}

// Cosines crowded against both ends of the grid, some on -1 and 1 themselves or a step of a double inside.
std::vector<Pair> crowded_at_the_ends() {
  std::vector<double> cosines;
  for (std::size_t k = 0; k < 30000; ++k) {
    const double side = k % 2 == 0 ? 1.0 : -1.0;
    const double u = wander(k);
    cosines.push_back(k % 7 == 0 ? side : k % 11 == 0 ? std::nextafter(side, 0.0) : side * (1.0 - u * u * u * 0.3));
  }
  return within_cluster(cosines);
}

// Nearly every cosine equal and the rest close by: the bandwidth falls to the grid spacing, and at most
// grid points every term underflows.
std::vector<Pair> narrow_bandwidth() {
  std::vector<double> cosines;
  for (std::size_t k = 0; k < 20000; ++k) cosines.push_back(k % 50 == 0 ? 0.3 + 0.05 * std::sin(static_cast<double>(k)) : 0.3);
  return within_cluster(cosines);
}

// A few finite cosines far outside [-1, 1]: the bandwidth is enormous and every term close to one.
std::vector<Pair> enormous_bandwidth() {
  std::vector<double> cosines;
  for (std::size_t k = 0; k < 20000; ++k)
    cosines.push_back(k % 1000 == 0 ? (k % 2000 == 0 ? 1e150 : -1e150) : std::sin(static_cast<double>(k)));
  return within_cluster(cosines);
}

// Cosines whose squared deviations overflow: the bandwidth is infinite and every term exactly one (the
// figure itself is flat zero, so what shows here is a sum gone astray into NaN).
std::vector<Pair> infinite_bandwidth() {
  std::vector<double> cosines{1e200, -1e200};
  for (std::size_t k = 0; k < 5000; ++k) cosines.push_back(std::sin(static_cast<double>(k)));
  return within_cluster(cosines);
}

// Cosines whose running mean overflows into NaN: the bandwidth falls back to the grid spacing.
std::vector<Pair> overflowing_mean() {
  std::vector<double> cosines{1e300, -1.7976931348623157e308};
  for (std::size_t k = 0; k < 5000; ++k) cosines.push_back(std::sin(static_cast<double>(k)));
  return within_cluster(cosines);
}

std::vector<Pair> all_equal_on_the_grid_end() { return within_cluster(std::vector<double>(6000, -1.0)); }

// With 21 grid points the bandwidth is the spacing 0.1. Two cosines in three sit on grid point 0, lifting
// its sum through a dozen binades, while the third sweeps exponents 0.5 z^2 from 0 to 50 at random: at
// every sum some terms fall just above and just below half the spacing of the doubles there, where
// whether a term still counts is decided. The other grid points meet such terms from the sweep too.
std::vector<Pair> terms_at_the_rounding_edge() {
  std::vector<double> cosines;
  for (std::size_t k = 0; k < 30000; ++k) {
    const double exponent = 50.0 * wander(k);
    const double side = k % 2 == 0 ? 1.0 : -1.0;
    cosines.push_back(k % 3 == 0 ? side * 0.1 * std::sqrt(2.0 * exponent) : 0.0);
  }
  return within_cluster(cosines);
}

TEST(CosineDensity, SumsAreThoseOfThePlainLoopWhateverTheNumberOfWorkers) {
  const struct {
    const char* label;
    std::vector<Pair> pairs;
    std::uint64_t points;
    std::optional<double> bandwidth;  // of the within series, where the case is built for one
  } cases[] = {
      {"spread with odd values", spread_with_odd_values(), 41, std::nullopt},
      {"crowded at the ends", crowded_at_the_ends(), 41, std::nullopt},
      {"narrow bandwidth", narrow_bandwidth(), 501, 0.004},
      {"enormous bandwidth", enormous_bandwidth(), 21, std::nullopt},
      {"infinite bandwidth", infinite_bandwidth(), 21, INFINITY},
      {"overflowing mean", overflowing_mean(), 21, 0.1},
      {"all equal on the grid end", all_equal_on_the_grid_end(), 41, 0.05},
      {"terms at the rounding edge", terms_at_the_rounding_edge(), 21, 0.1},
  };
  for (const auto& c : cases) {
    using testing_support::TestTableRow;
    std::vector<TestTableRow> rows;
    std::vector<double> within, across;
    for (const Pair& pair : c.pairs) {
      if (!pair.cosine) {
        rows.push_back(TestTableRow{{{"same_cluster", pair.same_cluster}, {"cosine", std::monostate{}}}});
        continue;
      }
      rows.push_back(TestTableRow{{{"same_cluster", pair.same_cluster}, {"cosine", *pair.cosine}}});
      if (std::isfinite(*pair.cosine)) (pair.same_cluster ? within : across).push_back(*pair.cosine);
    }
    testing::ScratchDir dir;
    const fs::path table = dir.path() / "pairs.tarvixt";
    testing_support::write_test_native_table(table, rows);

    for (const bool same_operon : {true, false}) {
      if ((same_operon ? within : across).size() < 2) continue;
      const CosineDensitySeries expected = plain_series(same_operon ? within : across, same_operon, c.points);
      if (same_operon && c.bandwidth) {
        EXPECT_EQ(expected.bandwidth, c.bandwidth) << c.label;
      }
      for (const std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(::testing::Message() << c.label << ", same operon " << same_operon << ", threads " << threads);
        auto pool = platform::WorkerPool::create(threads);
        ASSERT_TRUE(pool) << pool.error().message();
        std::optional<Result<CosineDensitySeries>> series;
        pool->for_each_index(1, [&](std::size_t) {
          series.emplace(build_cosine_density(platform::Location::outside(table), Branch::original, same_operon, c.points));
        });
        ASSERT_TRUE(*series) << (*series).error().message();
        EXPECT_EQ((*series)->observation_count, expected.observation_count);
        EXPECT_EQ((*series)->bandwidth, expected.bandwidth);
        ASSERT_EQ((*series)->points.size(), expected.points.size());
        for (std::size_t i = 0; i < expected.points.size(); ++i) {
          // Bit for bit: equal doubles of another sign or NaN payload would be another output too.
          EXPECT_EQ(std::bit_cast<std::uint64_t>((*series)->points[i].x), std::bit_cast<std::uint64_t>(expected.points[i].x)) << i;
          EXPECT_EQ(std::bit_cast<std::uint64_t>((*series)->points[i].y), std::bit_cast<std::uint64_t>(expected.points[i].y)) << i;
        }
      }
    }
  }
}

TEST(CosineDensity, BuildsBothPassesFromTheOpenedTableAfterAnotherIsRenamedOverItsPath) {
  testing::ScratchDir dir;
  for (const char* name : {"pairs.tarvixt", "pairs.csv"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / name;
    const fs::path replacement = dir.path() / (std::string("replacement-") + name);
    if (fs::path(name).extension() == ".tarvixt") {
      using testing_support::TestTableRow;
      const auto pair = [](double cosine) { return TestTableRow{{{"same_cluster", true}, {"cosine", cosine}}}; };
      testing_support::write_test_native_table(path, {pair(0.2), pair(0.4)});
      testing_support::write_test_native_table(replacement, {pair(-0.5), pair(0.9), pair(0.1)});
    } else {
      dir.write(name, "same_cluster,cosine\ntrue,0.2\ntrue,0.4\n");
      dir.write(replacement.filename(), "same_cluster,cosine\ntrue,-0.5\ntrue,0.9\ntrue,0.1\n");
    }
    const auto original = build_cosine_density(platform::Location::outside(path), Branch::original, true, 21);
    ASSERT_TRUE(original) << original.error().message();

    const auto opened = open_view_table(platform::Location::outside(path));
    ASSERT_TRUE(opened) << opened.error().message();
    fs::rename(replacement, path);
    const auto series = build_cosine_density(*opened, platform::Location::outside(path), Branch::original, true, 21);
    ASSERT_TRUE(series) << series.error().message();
    EXPECT_EQ(*series, *original);
    EXPECT_EQ(build_cosine_density(platform::Location::outside(path), Branch::original, true, 21)->observation_count, 3u);
  }
}

}  // namespace
}  // namespace cosine_density_view_test
}  // namespace tarvix::project
