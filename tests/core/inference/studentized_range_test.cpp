#include "core/inference/studentized_range.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "platform/distributions.hpp"

namespace tarvix::core {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(StudentizedRangeCdf, IsZeroUpToZeroAndAProbabilityEverywhere) {
  const struct {
    std::uint64_t k;
    std::uint64_t nu;
  } shapes[] = {{2, 1}, {2, 30}, {3, 1}, {3, 2}, {3, 3}, {4, 10}, {10, 60}, {3, 300}, {5, 1000}};
  for (const auto& shape : shapes) {
    EXPECT_EQ(studentized_range_cdf(0.0, shape.k, shape.nu), 0.0) << shape.k << " " << shape.nu;
    EXPECT_EQ(studentized_range_cdf(-0.0, shape.k, shape.nu), 0.0);
    EXPECT_EQ(studentized_range_cdf(-2.5, shape.k, shape.nu), 0.0);
    EXPECT_EQ(studentized_range_cdf(-inf, shape.k, shape.nu), 0.0);
    double previous = 0.0;
    for (const double q : {1e-9, 0.25, 1.0, 2.0, 3.5, 5.0, 8.0, 20.0, 100.0, 1e6, inf}) {
      const double value = studentized_range_cdf(q, shape.k, shape.nu);
      EXPECT_GE(value, 0.0) << shape.k << " " << shape.nu << " q " << q;
      EXPECT_LE(value, 1.0) << shape.k << " " << shape.nu << " q " << q;
      // Rounding in the quadrature may wobble in the last bits, never by more.
      EXPECT_GE(value, previous - 1e-12) << shape.k << " " << shape.nu << " q " << q;
      previous = value;
    }
    // The fixed quadrature reaches 1 to within its own accuracy, about 1e-8 for ten groups.
    EXPECT_NEAR(studentized_range_cdf(inf, shape.k, shape.nu), 1.0, 1e-7) << shape.k << " " << shape.nu;
  }
}

TEST(StudentizedRangeCdf, TwoGroupsReduceToStudentT) {
  for (const std::uint64_t nu : {1, 4, 10, 1000}) {
    for (const double q : {0.5, 2.0, 3.9265, 50.0}) {
      const double c = platform::student_t_cdf(q / 1.4142135623730951, static_cast<double>(nu));
      EXPECT_EQ(studentized_range_cdf(q, 2, nu), 2.0 * c - 1.0) << nu << " " << q;
    }
  }
}

TEST(StudentizedRangeCdf, MatchesAKnownValue) {
  EXPECT_NEAR(studentized_range_cdf(3.5, 3, 10), 0.92290, 5e-6);
}

// Published studentized-range tables give three decimals; the four-decimal values are the exact
// quantiles rounded. Either way the tolerance is half a unit of the last decimal shown.
TEST(StudentizedRangeQuantile, MatchesPublishedTables) {
  const struct {
    double p;
    std::uint64_t k;
    std::uint64_t nu;
    double expected;
    double tolerance;
  } cases[] = {
      {0.95, 2, 10, 3.1511, 5e-5},  {0.95, 2, 4, 3.9265, 5e-5},   {0.95, 3, 10, 3.8768, 5e-5},
      {0.95, 3, 7, 4.1649, 5e-5},   {0.95, 3, 10, 3.877, 5e-4},   {0.95, 5, 20, 4.232, 5e-4},
      {0.99, 4, 30, 4.799, 5e-4},   {0.95, 3, 2, 8.331, 5e-4},    {0.95, 3, 3, 5.910, 5e-4},
      {0.95, 3, 60, 3.399, 5e-4},   {0.95, 3, 120, 3.356, 5e-4},  {0.95, 3, 1, 26.98, 5e-3},
      {0.95, 5, 1, 37.08, 5e-3},    {0.95, 10, 1, 49.07, 5e-3},
  };
  StudentizedRangeQuantileCache cache;
  for (const auto& c : cases) {
    EXPECT_NEAR(studentized_range_quantile(c.p, c.k, c.nu, cache), c.expected, c.tolerance)
        << "p " << c.p << " k " << c.k << " nu " << c.nu;
  }
}

// Near the upper end of the outer integral the power x^(nu/2 - 1) of the chi-square density
// overflows for nu between about 236 and 320; the density must still be the tiny true value.
TEST(StudentizedRangeQuantile, StaysAccurateForManyDegreesOfFreedom) {
  const double upper_end = platform::inverse_gamma_cdf(0.99999999999999, 150.0, 0.5);
  const double integrand = studentized_range_inner_integral(upper_end - 1.0, 3.3, 3, 300);
  EXPECT_TRUE(std::isfinite(integrand));
  EXPECT_GE(integrand, 0.0);
  EXPECT_LT(integrand, 1e-10);

  // Continuous across the switch to the logarithmic density above nu = 320.
  EXPECT_NEAR(studentized_range_cdf(3.3, 3, 300), studentized_range_cdf(3.3, 3, 322), 2e-4);
  StudentizedRangeQuantileCache cache;
  for (const std::uint64_t nu : {240, 300, 320}) {
    const double q = studentized_range_quantile(0.95, 3, nu, cache);
    // Between the table values for 120 degrees of freedom and the normal limit.
    EXPECT_GT(q, 3.314) << nu;
    EXPECT_LT(q, 3.356) << nu;
  }
}

TEST(StudentizedRangeQuantile, WidensTheBracketPastFifty) {
  StudentizedRangeQuantileCache cache;
  // Two groups and one degree of freedom: 2 T(q / sqrt 2) - 1 = p with a Cauchy T, so
  // q = sqrt(2) tan(pi (1 + p) / 2 - pi / 2).
  for (const double p : {0.95, 0.99, 0.999}) {
    const double expected = std::numbers::sqrt2 * std::tan(std::numbers::pi * (p / 2.0));
    EXPECT_NEAR(studentized_range_quantile(p, 2, 1, cache), expected, expected * 1e-9) << p;
  }
  // The published table value for eleven groups and one degree of freedom.
  EXPECT_NEAR(studentized_range_quantile(0.95, 11, 1, cache), 50.59, 5e-3);
}

TEST(StudentizedRangeQuantile, IsInfiniteWhenTheDistributionNeverReachesP) {
  StudentizedRangeQuantileCache cache;
  EXPECT_EQ(studentized_range_quantile(std::nextafter(1.0, 0.0), 3, 10, cache), inf);
}

TEST(StudentizedRangeQuantile, CachesByExactBitsOfP) {
  StudentizedRangeQuantileCache cache;
  const double first = studentized_range_quantile(0.95, 3, 10, cache);
  ASSERT_EQ(cache.size(), 1U);
  EXPECT_EQ(cache.at(StudentizedRangeKey::of(3, 10, 0.95)), first);

  // A hit returns what the cache holds without evaluating anything.
  cache[StudentizedRangeKey::of(3, 10, 0.95)] = 123.0;
  EXPECT_EQ(studentized_range_quantile(0.95, 3, 10, cache), 123.0);
  EXPECT_EQ(cache.size(), 1U);

  const double next_p = std::bit_cast<double>(std::bit_cast<std::uint64_t>(0.95) + 1);
  const double neighbour = studentized_range_quantile(next_p, 3, 10, cache);
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_NEAR(neighbour, first, 1e-9);

  studentized_range_quantile(0.95, 4, 10, cache);
  studentized_range_quantile(0.95, 3, 11, cache);
  EXPECT_EQ(cache.size(), 4U);
  EXPECT_EQ(cache.at(StudentizedRangeKey::of(3, 10, 0.95)), 123.0);
}

}  // namespace
}  // namespace tarvix::core
