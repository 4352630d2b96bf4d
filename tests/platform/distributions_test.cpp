/*
 * Checks the error function, the gamma functions and the normal, Student t, Fisher F and gamma
 * distribution functions against closed forms and known table points. Finite results mostly go
 * through expect_close, which allows a small relative error, while limits such as 0, 1 and
 * infinity are compared exactly. Arguments outside a function's domain must give NaN rather than
 * an error.
 */
#include "platform/distributions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvix::platform {
namespace distributions_test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Closed forms and table values, to a relative 1e-13 (the library is not bit-exact with them).
void expect_close(double actual, double expected, const char* what) {
  // The tolerance shrinks with the expected value: for erfc(10), about 2.1e-45, it is about
  // 2.1e-58, so a result of 0 would fail where a fixed tolerance would let it pass. The added
  // 1e-300 keeps the bound above zero when the expected value is 0.
  EXPECT_NEAR(actual, expected, std::abs(expected) * 1e-13 + 1e-300) << what;
}

TEST(Distributions, ErrorFunctionAndNormalDistribution) {
  expect_close(complementary_error_function(0.0), 1.0, "erfc 0");
  expect_close(complementary_error_function(1.0), 0.15729920705028513, "erfc 1");
  expect_close(complementary_error_function(-1.0), 1.8427007929497148, "erfc -1");
  expect_close(complementary_error_function(10.0), 2.0884875837625447e-45, "erfc 10, far tail");
  EXPECT_EQ(complementary_error_function(inf), 0.0);
  EXPECT_EQ(complementary_error_function(-inf), 2.0);
  EXPECT_TRUE(std::isnan(complementary_error_function(nan)));

  EXPECT_EQ(standard_normal_cdf(0.0), 0.5);
  EXPECT_EQ(standard_normal_cdf(-0.0), 0.5);
  expect_close(standard_normal_cdf(1.959963984540054), 0.975, "upper 2.5 % point");
  expect_close(standard_normal_cdf(-1.959963984540054), 0.025, "lower 2.5 % point");
  EXPECT_EQ(standard_normal_cdf(-inf), 0.0);
  EXPECT_EQ(standard_normal_cdf(inf), 1.0);
  EXPECT_TRUE(std::isnan(standard_normal_cdf(nan)));
}

// Gamma(5) is 4! = 24. Gamma(200) exceeds the largest double and becomes infinity, while its
// logarithm, about 858, is still an ordinary number. The function has a pole at -2, which gives
// NaN.
TEST(Distributions, GammaFunctionAndItsLogarithm) {
  EXPECT_EQ(gamma_function(5.0), 24.0);
  expect_close(gamma_function(0.5), 1.7724538509055160, "sqrt(pi)");
  expect_close(gamma_function(-0.5), -3.5449077018110320, "-2 sqrt(pi)");
  EXPECT_EQ(gamma_function(200.0), inf);
  EXPECT_TRUE(std::isnan(gamma_function(-2.0)));
  EXPECT_TRUE(std::isnan(gamma_function(nan)));

  expect_close(log_gamma_function(10.0), 12.801827480081469, "ln 9!");
  expect_close(log_gamma_function(0.5), 0.57236494292470008, "ln sqrt(pi)");
  expect_close(log_gamma_function(200.0), 857.93366982585743, "no overflow where Gamma overflows");
  EXPECT_EQ(log_gamma_function(1.0), 0.0);
}

TEST(Distributions, StudentTDistributionFunction) {
  const struct {
    double t, df, expected;
  } cases[] = {
      {1.0, 1.0, 0.75},                         // Cauchy: 1/2 + atan(t)/pi
      {-1.0, 1.0, 0.25},
      {2.0, 2.0, 0.90824829046386302},          // 1/2 + t / (2 sqrt(2 + t^2))
      {-2.0, 2.0, 0.091751709536136984},
      {2.2281388519862747, 10.0, 0.975},        // the two-sided 5 % table point for 10 degrees
      {0.0, 7.5, 0.5},
      {1.959963984540054, inf, 0.975},          // infinitely many degrees: the normal distribution
  };
  for (const auto& c : cases) {
    // Adds t and df to a failure message, since the text passed to expect_close is the same for
    // every row.
    SCOPED_TRACE(::testing::Message() << "t " << c.t << " df " << c.df);
    expect_close(student_t_cdf(c.t, c.df), c.expected, "cdf");
  }
  EXPECT_EQ(student_t_cdf(inf, 3.0), 1.0);
  EXPECT_EQ(student_t_cdf(-inf, 3.0), 0.0);
  for (double bad_df : {0.0, -1.0, nan}) EXPECT_TRUE(std::isnan(student_t_cdf(1.0, bad_df))) << bad_df;
  EXPECT_TRUE(std::isnan(student_t_cdf(nan, 3.0)));
}

TEST(Distributions, FisherFDistributionFunction) {
  expect_close(fisher_f_cdf(3.0, 2.0, 2.0), 0.75, "x / (1 + x)");
  expect_close(fisher_f_cdf(1.0, 2.0, 4.0), 0.55555555555555558, "1 - (1 + 2x/4)^-2");
  // With one numerator degree, F is the square of t: 2.22814 squared is 4.96460, and the two-sided
  // 5 % point of t becomes the upper 5 % point of F.
  expect_close(fisher_f_cdf(4.9646027437307128, 1.0, 10.0), 0.95, "table point F(1, 10)");
  EXPECT_EQ(fisher_f_cdf(0.0, 3.0, 5.0), 0.0);
  EXPECT_EQ(fisher_f_cdf(-1.0, 3.0, 5.0), 0.0);
  EXPECT_EQ(fisher_f_cdf(inf, 3.0, 5.0), 1.0);
  // Infinity is refused here for either degree, unlike in student_t_cdf, where it means the normal
  // distribution.
  for (double bad_df : {0.0, -2.0, inf, nan}) {
    EXPECT_TRUE(std::isnan(fisher_f_cdf(1.0, bad_df, 5.0))) << bad_df;
    EXPECT_TRUE(std::isnan(fisher_f_cdf(1.0, 5.0, bad_df))) << bad_df;
  }
  EXPECT_TRUE(std::isnan(fisher_f_cdf(nan, 3.0, 5.0)));
}

TEST(Distributions, InverseGammaDistributionFunction) {
  // Shape 1 is the exponential distribution: -ln(1 - p) / rate.
  expect_close(inverse_gamma_cdf(0.5, 1.0, 0.5), 1.3862943611198906, "2 ln 2");
  // 1 - 1e-14 is rounded when stored, so the expected value is computed from that same rounded p;
  // using ln(1e-14) directly would miss by far more than the tolerance.
  expect_close(inverse_gamma_cdf(1.0 - 1e-14, 1.0, 0.5), -2.0 * std::log1p(-(1.0 - 1e-14)), "far tail");
  // Shape nu/2 and rate 1/2 is chi-square with nu degrees: the 95 % point for nu = 10.
  EXPECT_NEAR(inverse_gamma_cdf(0.95, 5.0, 0.5), 18.307038053275146, 1e-11);
  // The ends 0 and 1 are valid probabilities and map to the ends of the range, while values just
  // outside them give NaN below.
  EXPECT_EQ(inverse_gamma_cdf(0.0, 2.0, 1.0), 0.0);
  EXPECT_EQ(inverse_gamma_cdf(1.0, 2.0, 1.0), inf);
  const struct {
    double p, shape, rate;
  } invalid[] = {{-0.1, 1.0, 1.0}, {1.1, 1.0, 1.0}, {nan, 1.0, 1.0}, {0.5, 0.0, 1.0},
                 {0.5, 1.0, 0.0}, {0.5, -1.0, 1.0}, {0.5, 1.0, inf}, {0.5, nan, 1.0}};
  for (const auto& c : invalid)
    EXPECT_TRUE(std::isnan(inverse_gamma_cdf(c.p, c.shape, c.rate))) << c.p << " " << c.shape << " " << c.rate;
}

}  // namespace
}  // namespace distributions_test
}  // namespace tarvix::platform
