/*
 * Tests the studentized range distribution function and its quantile against the closed form for
 * two groups, a table integrated separately in long double, published table values and limiting
 * cases. The distribution tests take a range q, k groups and nu degrees of freedom and check
 * bounds, growth and accuracy from the centre into the upper tail. The quantile tests pass in a
 * cache that the function fills and reads, so a repeated request is answered from it. The
 * two-group rows of the reference table are themselves checked against Student's t.
 */
#include "core/inference/studentized_range.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>

#include "platform/distributions.hpp"
#include "tests/core/inference/studentized_range_reference.hpp"

namespace tarvix::core {
namespace studentized_range_test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Fixes the edges of the function: exactly 0 for q at or below zero, negative zero and minus
// infinity included, NaN for NaN, and otherwise a value in [0, 1] that grows with q. The shapes
// run from 1 to 20000 degrees of freedom and so lie on both sides of the change to the logarithmic
// density above 320.
TEST(StudentizedRangeCdf, IsZeroUpToZeroAndAProbabilityEverywhere) {
  const struct {
    std::uint64_t k;
    std::uint64_t nu;
  } shapes[] = {{2, 1}, {2, 30}, {3, 1}, {3, 2}, {3, 3}, {4, 10}, {10, 60}, {3, 300}, {5, 1000}, {50, 2}, {3, 20000}};
  for (const auto& shape : shapes) {
    EXPECT_EQ(studentized_range_cdf(0.0, shape.k, shape.nu), 0.0) << shape.k << " " << shape.nu;
    EXPECT_EQ(studentized_range_cdf(-0.0, shape.k, shape.nu), 0.0);
    EXPECT_EQ(studentized_range_cdf(-2.5, shape.k, shape.nu), 0.0);
    EXPECT_EQ(studentized_range_cdf(-inf, shape.k, shape.nu), 0.0);
    // NaN has to come back as NaN rather than as one of the bounds. It compares unequal to itself,
    // so the check needs isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(studentized_range_cdf(std::numeric_limits<double>::quiet_NaN(), shape.k, shape.nu)));
    double previous = 0.0;
    // The points must stay in ascending order, because previous holds the value at the next
    // smaller q. Starting it at 0 brings the step from 0 to 1e-9 into the growth check. Infinity
    // ends the list and has to respect the upper bound of 1 exactly, even though its distance from
    // 1 is judged more loosely after the loop.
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

// For two groups the range is the absolute difference of two means, so Q / sqrt(2) is distributed
// as |T| and P(Q <= q) = 2 T(q / sqrt(2)) - 1. With one degree of freedom and q = 2, T(1.41421) is
// about 0.80409 and the result about 0.60817.
TEST(StudentizedRangeCdf, TwoGroupsReduceToStudentT) {
  for (const std::uint64_t nu : {1, 4, 10, 1000}) {
    for (const double q : {0.5, 2.0, 3.9265, 50.0}) {
      // The comparison below is exact, so it holds only while the function divides by this same
      // double and forms 2 c - 1 in the same way. An algebraically equal rewrite, such as one
      // through the upper tail, could differ in the last bit and fail here.
      const double c = platform::student_t_cdf(q / 1.4142135623730951, static_cast<double>(nu));
      EXPECT_EQ(studentized_range_cdf(q, 2, nu), 2.0 * c - 1.0) << nu << " " << q;
    }
  }
}

// Reference values from the independent integration of studentized_range_reference.hpp, printed by
// the disabled test below (run it with --gtest_also_run_disabled_tests). Columns: q, k,
// nu, P(Q <= q), 1 - P(Q <= q) (to seven digits).
struct ReferenceValue {
  double q;
  std::uint64_t k;
  std::uint64_t nu;
  double cdf;
  // Kept beside cdf because 1 - cdf loses its digits when cdf is near 1. For q 15, k 2, nu 30 the
  // tail is about 1.1e-11, while doubles just below 1 are about 1.1e-16 apart, so the subtraction
  // would keep only about five digits.
  double tail;
};

// The table writes unlimited degrees of freedom through the product's own constant, so its rows
// can be passed to studentized_range_cdf as they stand. The reference integration marks the same
// case with 0, and the printing test translates between the two.
constexpr std::uint64_t unlimited = studentized_range_unlimited_degrees;

// One row can be checked by hand: for q 1.5 with k 2 and nu 2, t = 1.5 / sqrt(2) has t^2 = 1.125,
// and t / sqrt(2 + t^2) = sqrt(1.125 / 3.125) = 0.6, with 0.4 left for the tail. Rows come grouped
// by k, then nu, then rising q. Some groups are shorter because a value below 1e-12 on either side
// drops the row: for k 50 and a million degrees, q 1.5 is left out at the low end and 15 at the
// high end.
constexpr ReferenceValue reference_values[] = {
    {1.5, 2, 1, 5.18734926019077209e-01, 4.812651e-01},
    {3, 2, 1, 7.19562201992456518e-01, 2.804378e-01},
    {5, 2, 1, 8.24520343908178189e-01, 1.754797e-01},
    {8, 2, 1, 8.88611245976936212e-01, 1.113888e-01},
    {15, 2, 1, 9.40155810015558288e-01, 5.984419e-02},
    {40, 2, 1, 9.77501463363585107e-01, 2.249854e-02},
    {150, 2, 1, 9.93998069056395063e-01, 6.001931e-03},
    {1000, 2, 1, 9.99099684284053051e-01, 9.003157e-04},
    {1.5, 2, 2, 6.00000000000000000e-01, 4.000000e-01},
    {3, 2, 2, 8.32050294337843683e-01, 1.679497e-01},
    {5, 2, 2, 9.28476690885259316e-01, 7.152331e-02},
    {8, 2, 2, 9.70142500145331894e-01, 2.985750e-02},
    {15, 2, 2, 9.91227900682634668e-01, 8.772099e-03},
    {40, 2, 2, 9.98752338877844675e-01, 1.247661e-03},
    {150, 2, 2, 9.99911122961207406e-01, 8.887704e-05},
    {1000, 2, 2, 9.99998000005999980e-01, 1.999994e-06},
    {1.5, 2, 3, 6.33327821820561425e-01, 3.666722e-01},
    {3, 2, 3, 8.75972937342445375e-01, 1.240271e-01},
    {5, 2, 3, 9.61513555146749312e-01, 3.848644e-02},
    {8, 2, 3, 9.89062342988379332e-01, 1.093766e-02},
    {15, 2, 3, 9.98209326983349373e-01, 1.790673e-03},
    {40, 2, 3, 9.99902974723973527e-01, 9.702528e-05},
    {150, 2, 3, 9.99998152421050017e-01, 1.847579e-06},
    {1000, 2, 3, 9.99999993762470500e-01, 6.237529e-09},
    {1.5, 2, 5, 6.62631688914175984e-01, 3.373683e-01},
    {3, 2, 5, 9.12640691872638333e-01, 8.735931e-02},
    {5, 2, 5, 9.83358556576154753e-01, 1.664144e-02},
    {8, 2, 5, 9.97601145953121608e-01, 2.398854e-03},
    {15, 2, 5, 9.99871197008504275e-01, 1.288030e-04},
    {40, 2, 5, 9.99998965382124430e-01, 1.034618e-06},
    {150, 2, 5, 9.99999998587433083e-01, 1.412567e-09},
    {1.5, 2, 10, 6.86210417784205221e-01, 3.137896e-01},
    {3, 2, 10, 9.40109675574440581e-01, 5.989032e-02},
    {5, 2, 10, 9.94603218158342672e-01, 5.396782e-03},
    {8, 2, 10, 9.99789547856692819e-01, 2.104521e-04},
    {15, 2, 10, 9.99999075848814265e-01, 9.241512e-07},
    {40, 2, 10, 9.99999999929055034e-01, 7.094497e-11},
    {1.5, 2, 30, 7.02690753547579894e-01, 2.973092e-01},
    {3, 2, 30, 9.57730549674226106e-01, 4.226945e-02},
    {5, 2, 30, 9.98656341585696817e-01, 1.343658e-03},
    {8, 2, 30, 9.99996349318133762e-01, 3.650682e-06},
    {15, 2, 30, 9.99999999988593913e-01, 1.140608e-11},
    {1.5, 2, 120, 7.09025515244947658e-01, 2.909745e-01},
    {3, 2, 120, 9.64047680135012256e-01, 3.595232e-02},
    {5, 2, 120, 9.99420865352134749e-01, 5.791346e-04},
    {8, 2, 120, 9.99999893442257857e-01, 1.065577e-07},
    {1.5, 2, 1000000, 7.11155377485729555e-01, 2.888446e-01},
    {3, 2, 1000000, 9.66104901181386472e-01, 3.389510e-02},
    {5, 2, 1000000, 9.99593029603009514e-01, 4.069704e-04},
    {8, 2, 1000000, 9.99999984578545486e-01, 1.542145e-08},
    {1.5, 2, unlimited, 7.11155633653515132e-01, 2.888444e-01},
    {3, 2, unlimited, 9.66105146475310727e-01, 3.389485e-02},
    {5, 2, unlimited, 9.99593047982555041e-01, 4.069520e-04},
    {8, 2, unlimited, 9.99999984582742100e-01, 1.541726e-08},
    {1.5, 3, 1, 3.31347218359914372e-01, 6.686528e-01},
    {3, 3, 1, 5.89667044522381639e-01, 4.103330e-01},
    {5, 3, 1, 7.39292149783345208e-01, 2.607079e-01},
    {8, 3, 1, 8.33557475879994121e-01, 1.664425e-01},
    {15, 3, 1, 9.10332922977277567e-01, 8.966708e-02},
    {40, 3, 1, 9.66257464161065287e-01, 3.374254e-02},
    {150, 3, 1, 9.90997203611403220e-01, 9.002796e-03},
    {1000, 3, 1, 9.98649526763697562e-01, 1.350473e-03},
    {1.5, 3, 2, 3.82132107017381888e-01, 6.178679e-01},
    {3, 3, 2, 7.11650017234973315e-01, 2.883500e-01},
    {5, 3, 2, 8.72576597328228526e-01, 1.274234e-01},
    {8, 3, 2, 9.46008999723080907e-01, 5.399100e-02},
    {15, 3, 2, 9.84021300335055393e-01, 1.597870e-02},
    {40, 3, 2, 9.97721497346465912e-01, 2.278503e-03},
    {150, 3, 2, 9.99837627141308454e-01, 1.623729e-04},
    {1000, 3, 2, 9.99996346026756625e-01, 3.653973e-06},
    {1.5, 3, 3, 4.04227419474762118e-01, 5.957726e-01},
    {3, 3, 3, 7.67473569323148451e-01, 2.325264e-01},
    {5, 3, 3, 9.23730606459689483e-01, 7.626939e-02},
    {8, 3, 3, 9.77811720879726613e-01, 2.218828e-02},
    {15, 3, 3, 9.96324610006179648e-01, 3.675390e-03},
    {40, 3, 3, 9.99800023235841239e-01, 1.999768e-04},
    {150, 3, 3, 9.99996189555456042e-01, 3.810445e-06},
    {1000, 3, 3, 9.99999987135109617e-01, 1.286489e-08},
    {1.5, 3, 5, 4.24635894847353336e-01, 5.753641e-01},
    {3, 3, 5, 8.20107738173434796e-01, 1.798923e-01},
    {5, 3, 5, 9.62817280440114419e-01, 3.718272e-02},
    {8, 3, 5, 9.94442121704843355e-01, 5.557878e-03},
    {15, 3, 5, 9.99695969752633067e-01, 3.040302e-04},
    {40, 3, 5, 9.99997541473839995e-01, 2.458526e-06},
    {150, 3, 5, 9.99999996639901719e-01, 3.360098e-09},
    {1.5, 3, 10, 4.41951827311733808e-01, 5.580482e-01},
    {3, 3, 10, 8.65016584810436004e-01, 1.349834e-01},
    {5, 3, 10, 9.86384319083351707e-01, 1.361568e-02},
    {8, 3, 10, 9.99441141207796236e-01, 5.588588e-04},
    {15, 3, 10, 9.99997481469109806e-01, 2.518531e-06},
    {40, 3, 10, 9.99999999804882844e-01, 1.951172e-10},
    {1.5, 3, 30, 4.54654564751652028e-01, 5.453454e-01},
    {3, 3, 30, 8.97553413286085111e-01, 1.024466e-01},
    {5, 3, 30, 9.96265996132925598e-01, 3.734004e-03},
    {8, 3, 30, 9.99989312686065391e-01, 1.068731e-05},
    {15, 3, 30, 9.99999999966026977e-01, 3.397302e-11},
    {1.5, 3, 120, 4.59690643175719992e-01, 5.403094e-01},
    {3, 3, 120, 9.10201280107295263e-01, 8.979872e-02},
    {5, 3, 120, 9.98332790803877287e-01, 1.667209e-03},
    {8, 3, 120, 9.99999681405662062e-01, 3.185943e-07},
    {1.5, 3, 1000000, 4.61404637787489795e-01, 5.385954e-01},
    {3, 3, 1000000, 9.14456916612244307e-01, 8.554308e-02},
    {5, 3, 1000000, 9.98815956731909091e-01, 1.184043e-03},
    {8, 3, 1000000, 9.99999953773052969e-01, 4.622694e-08},
    {1.5, 3, unlimited, 4.61404844583570230e-01, 5.385952e-01},
    {3, 3, unlimited, 9.14457428345041997e-01, 8.554257e-02},
    {5, 3, unlimited, 9.98816008769012979e-01, 1.183991e-03},
    {8, 3, unlimited, 9.99999953785612871e-01, 4.621439e-08},
    {1.5, 5, 1, 1.76289578030956790e-01, 8.237104e-01},
    {3, 5, 1, 4.56660758364029103e-01, 5.433392e-01},
    {5, 5, 1, 6.46883779582670755e-01, 3.531162e-01},
    {8, 5, 1, 7.72602343091601942e-01, 2.273977e-01},
    {15, 5, 1, 8.76986148691284236e-01, 1.230139e-01},
    {40, 5, 1, 9.53641985781716962e-01, 4.635801e-02},
    {150, 5, 1, 9.87628560879228855e-01, 1.237144e-02},
    {1000, 5, 1, 9.98144179609504204e-01, 1.855820e-03},
    {1.5, 5, 2, 1.82324201720534168e-01, 8.176758e-01},
    {3, 5, 2, 5.57569079564631512e-01, 4.424309e-01},
    {5, 5, 2, 7.93365469536143463e-01, 2.066345e-01},
    {8, 5, 2, 9.10446460499395572e-01, 8.955354e-02},
    {15, 5, 2, 9.73200183985152757e-01, 2.679982e-02},
    {40, 5, 2, 9.96163445999058512e-01, 3.836554e-03},
    {150, 5, 2, 9.99726431422102639e-01, 2.735686e-04},
    {1000, 5, 2, 9.99993843445963140e-01, 6.156554e-06},
    {1.5, 5, 3, 1.82358928024160366e-01, 8.176411e-01},
    {3, 5, 3, 6.09164384272966616e-01, 3.908356e-01},
    {5, 5, 3, 8.60565895913405391e-01, 1.394341e-01},
    {8, 5, 3, 9.57957053593826633e-01, 4.204295e-02},
    {15, 5, 3, 9.92909459810625177e-01, 7.090540e-03},
    {40, 5, 3, 9.99611733302145596e-01, 3.882667e-04},
    {150, 5, 3, 9.99992594523043681e-01, 7.405477e-06},
    {1000, 5, 3, 9.99999974995655665e-01, 2.500434e-08},
    {1.5, 5, 5, 1.80768493393948028e-01, 8.192315e-01},
    {3, 5, 5, 6.63529768057258199e-01, 3.364702e-01},
    {5, 5, 5, 9.21074516170004857e-01, 7.892548e-02},
    {8, 5, 5, 9.87516053432376367e-01, 1.248395e-02},
    {15, 5, 5, 9.99296999672080761e-01, 7.030003e-04},
    {40, 5, 5, 9.99994255761159835e-01, 5.744239e-06},
    {150, 5, 5, 9.99999992136667809e-01, 7.863332e-09},
    {1.5, 5, 10, 1.78056024075436714e-01, 8.219440e-01},
    {3, 5, 10, 7.17013452024372518e-01, 2.829865e-01},
    {5, 5, 10, 9.65793141950058440e-01, 3.420686e-02},
    {8, 5, 10, 9.98474953445942476e-01, 1.525047e-03},
    {15, 5, 10, 9.99992833366729839e-01, 7.166633e-06},
    {40, 5, 10, 9.99999999436512842e-01, 5.634872e-10},
    {1.5, 5, 30, 1.75187117340144265e-01, 8.248129e-01},
    {3, 5, 30, 7.62326386486479981e-01, 2.376736e-01},
    {5, 5, 30, 9.89109981186316160e-01, 1.089002e-02},
    {8, 5, 30, 9.99965914676232976e-01, 3.408532e-05},
    {15, 5, 30, 9.99999999888263052e-01, 1.117369e-10},
    {1.5, 5, 120, 1.73828034175964121e-01, 8.261720e-01},
    {3, 5, 120, 7.82116719763473065e-01, 2.178833e-01},
    {5, 5, 120, 9.94842710974085456e-01, 5.157289e-03},
    {8, 5, 120, 9.99998944905197813e-01, 1.055095e-06},
    {1.5, 5, 1000000, 1.73335516183598890e-01, 8.266645e-01},
    {3, 5, 1000000, 7.89122641102454939e-01, 2.108774e-01},
    {5, 5, 1000000, 9.96269570172717307e-01, 3.730430e-03},
    {8, 5, 1000000, 9.99999846155129537e-01, 1.538449e-07},
    {1.5, 5, unlimited, 1.73335455828390066e-01, 8.266645e-01},
    {3, 5, unlimited, 7.89123495036462186e-01, 2.108765e-01},
    {5, 5, unlimited, 9.96269726194805560e-01, 3.730274e-03},
    {8, 5, unlimited, 9.99999846196861965e-01, 1.538031e-07},
    {1.5, 10, 1, 6.76072346685615394e-02, 9.323928e-01},
    {3, 10, 1, 3.21447258731161332e-01, 6.785527e-01},
    {5, 10, 1, 5.43405274973936040e-01, 4.565947e-01},
    {8, 10, 1, 7.01913463743121084e-01, 2.980865e-01},
    {15, 10, 1, 8.37674824644160551e-01, 1.623252e-01},
    {40, 10, 1, 9.38685718235134278e-01, 6.131428e-02},
    {150, 10, 1, 9.83631426728597169e-01, 1.636857e-02},
    {1000, 10, 1, 9.97544510589097483e-01, 2.455489e-03},
    {1.5, 10, 2, 4.97136558532395756e-02, 9.502863e-01},
    {3, 10, 2, 3.73748169978847974e-01, 6.262518e-01},
    {5, 10, 2, 6.81159577815475246e-01, 3.188404e-01},
    {8, 10, 2, 8.56700559835299702e-01, 1.432994e-01},
    {15, 10, 2, 9.56333537443255088e-01, 4.366646e-02},
    {40, 10, 2, 9.93708768349634063e-01, 6.291232e-03},
    {150, 10, 2, 9.99550957735652252e-01, 4.490423e-04},
    {1000, 10, 2, 9.99989893735142595e-01, 1.010626e-05},
    {1.5, 10, 3, 3.98629450353428733e-02, 9.601371e-01},
    {3, 10, 3, 3.98520950663505409e-01, 6.014790e-01},
    {5, 10, 3, 7.54683090055507227e-01, 2.453169e-01},
    {8, 10, 3, 9.21549505406769186e-01, 7.845049e-02},
    {15, 10, 3, 9.86369706099161800e-01, 1.363029e-02},
    {40, 10, 3, 9.99245670552582784e-01, 7.543294e-04},
    {150, 10, 3, 9.99985589046645399e-01, 1.441095e-05},
    {1000, 10, 3, 9.99999951335946493e-01, 4.866405e-08},
    {1.5, 10, 5, 2.99566607240700293e-02, 9.700433e-01},
    {3, 10, 5, 4.23876061892538647e-01, 5.761239e-01},
    {5, 10, 5, 8.33348497638573070e-01, 1.666515e-01},
    {8, 10, 5, 9.70974552760348970e-01, 2.902545e-02},
    {15, 10, 5, 9.98282456225429462e-01, 1.717544e-03},
    {40, 10, 5, 9.99985714091765243e-01, 1.428591e-05},
    {150, 10, 5, 9.99999980390207627e-01, 1.960979e-08},
    {1000, 10, 5, 9.99999999998508893e-01, 1.491107e-12},
    {1.5, 10, 10, 2.12520422122475465e-02, 9.787480e-01},
    {3, 10, 10, 4.49137669034096359e-01, 5.508623e-01},
    {5, 10, 10, 9.08351916736473433e-01, 9.164808e-02},
    {8, 10, 10, 9.95254246687527573e-01, 4.745753e-03},
    {15, 10, 10, 9.99975938564330868e-01, 2.406144e-05},
    {40, 10, 10, 9.99999998056704702e-01, 1.943295e-09},
    {1.5, 10, 30, 1.49476247865412738e-02, 9.850524e-01},
    {3, 10, 30, 4.72298598506622892e-01, 5.277014e-01},
    {5, 10, 30, 9.62577017151546959e-01, 3.742298e-02},
    {8, 10, 30, 9.99860200824486407e-01, 1.397992e-04},
    {15, 10, 30, 9.99999999511761837e-01, 4.882382e-10},
    {1.5, 10, 120, 1.25303444817610797e-02, 9.874697e-01},
    {3, 10, 120, 4.83562192687516734e-01, 5.164378e-01},
    {5, 10, 120, 9.80193896433641781e-01, 1.980610e-02},
    {8, 10, 120, 9.99995323144069870e-01, 4.676856e-06},
    {1.5, 10, 1000000, 1.17243423933679135e-02, 9.882757e-01},
    {3, 10, 1000000, 4.87815397469714785e-01, 5.121846e-01},
    {5, 10, 1000000, 9.85142004315942663e-01, 1.485800e-02},
    {8, 10, 1000000, 9.99999310351294450e-01, 6.896487e-07},
    {1.5, 10, unlimited, 1.17242457355873448e-02, 9.882758e-01},
    {3, 10, unlimited, 4.87815926029193388e-01, 5.121841e-01},
    {5, 10, unlimited, 9.85142562112216294e-01, 1.485744e-02},
    {8, 10, unlimited, 9.99999310537777916e-01, 6.894622e-07},
    {1.5, 50, 1, 5.47650676537335526e-03, 9.945235e-01},
    {3, 50, 1, 1.42647789185623061e-01, 8.573522e-01},
    {5, 50, 1, 3.72366828290351233e-01, 6.276332e-01},
    {8, 50, 1, 5.75217941528160620e-01, 4.247821e-01},
    {15, 50, 1, 7.64491402491004766e-01, 2.355086e-01},
    {40, 50, 1, 9.10475789279014260e-01, 8.952421e-02},
    {150, 50, 1, 9.76077134723802980e-01, 2.392287e-02},
    {1000, 50, 1, 9.96411010632284100e-01, 3.588989e-03},
    {1.5, 50, 2, 8.90755103470168582e-04, 9.991092e-01},
    {3, 50, 2, 1.21992058499412124e-01, 8.780079e-01},
    {5, 50, 2, 4.49911563039551052e-01, 5.500884e-01},
    {8, 50, 2, 7.27315493526577729e-01, 2.726845e-01},
    {15, 50, 2, 9.12603997049523867e-01, 8.739600e-02},
    {40, 50, 2, 9.87178494031418780e-01, 1.282151e-02},
    {150, 50, 2, 9.99082297093716973e-01, 9.177029e-04},
    {1000, 50, 2, 9.99979341613189182e-01, 2.065839e-05},
    {1.5, 50, 3, 2.08804223911570140e-04, 9.997912e-01},
    {3, 50, 3, 1.02625092853840888e-01, 8.973749e-01},
    {5, 50, 3, 4.92773395957583211e-01, 5.072266e-01},
    {8, 50, 3, 8.08946409278909223e-01, 1.910536e-01},
    {15, 50, 3, 9.63831862750098829e-01, 3.616814e-02},
    {40, 50, 3, 9.97935477837303498e-01, 2.064522e-03},
    {150, 50, 3, 9.99960369832996137e-01, 3.963017e-05},
    {1000, 50, 3, 9.99999866125743938e-01, 1.338743e-07},
    {1.5, 50, 5, 2.23965449219344868e-05, 9.999776e-01},
    {3, 50, 5, 7.56477669011512141e-02, 9.243522e-01},
    {5, 50, 5, 5.44456756257673636e-01, 4.555432e-01},
    {8, 50, 5, 8.94323634014772773e-01, 1.056764e-01},
    {15, 50, 5, 9.92717780160391077e-01, 7.282220e-03},
    {40, 50, 5, 9.99935997017226327e-01, 6.400298e-05},
    {150, 50, 5, 9.99999911393934699e-01, 8.860607e-08},
    {1000, 50, 5, 9.99999999993257932e-01, 6.742068e-12},
    {1.5, 50, 10, 6.18050681930905482e-07, 9.999994e-01},
    {3, 50, 10, 4.35035527199707890e-02, 9.564964e-01},
    {5, 50, 10, 6.10564636721807352e-01, 3.894354e-01},
    {8, 50, 10, 9.66364733917368959e-01, 3.363527e-02},
    {15, 50, 10, 9.99777227839686397e-01, 2.227722e-04},
    {40, 50, 10, 9.99999980216653675e-01, 1.978335e-08},
    {1.5, 50, 30, 1.76453253159751535e-09, 1.000000e+00},
    {3, 50, 30, 1.54998936059412516e-02, 9.845001e-01},
    {5, 50, 30, 6.98620602904412249e-01, 3.013794e-01},
    {8, 50, 30, 9.97568189773892810e-01, 2.431810e-03},
    {15, 50, 30, 9.99999988621950226e-01, 1.137805e-08},
    {1.5, 50, 120, 1.23105810550810164e-11, 1.000000e+00},
    {3, 50, 120, 5.70419115901440992e-03, 9.942958e-01},
    {5, 50, 120, 7.61025291775933021e-01, 2.389747e-01},
    {8, 50, 120, 9.99883783630295258e-01, 1.162164e-04},
    {3, 50, 1000000, 3.14308394456532649e-03, 9.968569e-01},
    {5, 50, 1000000, 7.89850840725436620e-01, 2.101492e-01},
    {8, 50, 1000000, 9.99981713490308538e-01, 1.828651e-05},
    {3, 50, unlimited, 3.14281094239465520e-03, 9.968572e-01},
    {5, 50, unlimited, 7.89854621282378818e-01, 2.101454e-01},
    {8, 50, unlimited, 9.99981718338662967e-01, 1.828166e-05},
};

// Within 1e-7 everywhere and within 1% of the upper tail down to 1e-6, from the centre into the far
// tail, for few and many degrees of freedom, unlimited ones and up to fifty groups.
TEST(StudentizedRangeCdf, AgreesWithAnIndependentIntegration) {
  for (const ReferenceValue& r : reference_values) {
    const double value = studentized_range_cdf(r.q, r.k, r.nu);
    EXPECT_NEAR(value, r.cdf, 1e-7) << "q " << r.q << " k " << r.k << " nu " << r.nu;
    // The ratio check is the stricter one for small tails: 1% of a tail of 1e-6 is 1e-8, ten times
    // tighter than the absolute 1e-7 above. From a tail of about 1e-5 upwards the absolute bound
    // takes over. Below 1e-6, as for q 8, k 2, nu 120 with its tail of 1.07e-7, only the absolute
    // check applies, because there an error within 1e-7 can be as large as the tail itself.
    if (r.tail >= 1e-6) {
      EXPECT_NEAR((1.0 - value) / r.tail, 1.0, 0.01) << "q " << r.q << " k " << r.k << " nu " << r.nu;
    }
  }
}

// Prints the rows of reference_values: P and 1 - P at q from the centre into the far tail, for
// k in {2, 3, 5, 10, 50} and nu in {1, 2, 3, 5, 10, 30, 120, 10^6, unlimited}, leaving out the rows
// where either is below 1e-12. Takes minutes; the table above is its output.
TEST(StudentizedRangeCdf, DISABLED_PrintsTheReferenceTable) {
  namespace reference = testing::studentized_range_reference;
  for (const std::uint64_t k : {2, 3, 5, 10, 50}) {
    // The final 0 is the reference integration's mark for unlimited degrees of freedom, not a
    // value to hand to studentized_range_cdf. It is printed as the word unlimited, so that the
    // pasted row names the product's constant.
    for (const std::uint64_t nu : {1, 2, 3, 5, 10, 30, 120, 1'000'000, 0}) {
      for (const double q : {1.5, 3.0, 5.0, 8.0, 15.0, 40.0, 150.0, 1000.0}) {
        const reference::Value value = reference::studentized_range(q, k, nu);
        // With unlimited degrees the tail is formed as 1 - r, so a very small one would be mostly
        // rounding. Dropping a row when either column is below 1e-12 keeps such figures out of the
        // table.
        if (value.cdf < 1e-12L || value.tail < 1e-12L) continue;
        // Each line is printed as a ready initializer for reference_values. Seventeen places after
        // the point give 18 significant digits, more than the 17 that a double needs to be read
        // back exactly; the tail, which is used with relative tolerances, gets seven. The cast
        // makes the integer match its format on platforms where std::uint64_t is not unsigned long
        // long.
        std::printf("    {%g, %llu, %s, %.17Le, %.6Le},\n", q, static_cast<unsigned long long>(k),
                    nu == 0 ? "unlimited" : std::to_string(nu).c_str(), value.cdf, value.tail);
      }
    }
  }
}

// Two groups have a closed form through Student's t, which checks the reference integration itself.
TEST(StudentizedRangeCdf, ReferenceReproducesTheTwoGroupClosedForm) {
  for (const ReferenceValue& r : reference_values) {
    if (r.k != 2) continue;
    // student_t_cdf takes its degrees as a double, so the constant for unlimited degrees is turned
    // into infinity, where Student's t becomes the normal distribution. Casting the constant
    // itself would ask for some finite or invalid number of degrees instead.
    const double degrees = r.nu == unlimited ? inf : static_cast<double>(r.nu);
    // Both columns follow from one upper tail: the closed form 2 T - 1 equals 1 - 2 (1 - T). For q
    // 1.5 and nu 2, T is 0.8, so upper_t is 0.2 and the row must hold 0.6 and 0.4.
    const double upper_t = 1.0 - platform::student_t_cdf(r.q / std::numbers::sqrt2, degrees);
    // The bound of 1e-13 is a million times tighter than the 1e-7 asked of the product, so the
    // reference contributes practically nothing to the error measured there, at least for two
    // groups. The tail bound has two parts: for a tail of 0.1 the relative part, 1e-7, decides,
    // and for one of 1e-11 the absolute 1e-15 does.
    EXPECT_NEAR(r.cdf, 1.0 - 2.0 * upper_t, 1e-13) << "q " << r.q << " nu " << r.nu;
    // The tail column is given to seven digits; 1 - T itself keeps about 1e-16 absolute.
    EXPECT_NEAR(r.tail, 2.0 * upper_t, 1e-6 * r.tail + 1e-15) << "q " << r.q << " nu " << r.nu;
  }
}

TEST(StudentizedRangeCdf, MatchesAKnownValue) {
  // The tolerance is half a unit of the fifth decimal, the last one given. The point lies a little
  // below the 95% quantile for the same shape, 3.8768 in the next test, which fits a probability
  // of about 0.923.
  EXPECT_NEAR(studentized_range_cdf(3.5, 3, 10), 0.92290, 5e-6);
}

// Published studentized-range tables give three decimals; the four-decimal values are the exact
// quantiles rounded. Either way the tolerance is half a unit of the last decimal shown.
TEST(StudentizedRangeQuantile, MatchesPublishedTables) {
  // Each row carries its own tolerance because the tables differ in precision: 5e-5 for four
  // decimals, 5e-4 for three and 5e-3 for two. Three groups with ten degrees of freedom appear
  // twice, as 3.8768 and as 3.877; the second request finds the first one's quantile in the shared
  // cache and tests it against the coarser figure.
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
  // One cache can serve the whole table because its key holds k, nu and p together, so rows that
  // share two of them still get entries of their own.
  StudentizedRangeQuantileCache cache;
  for (const auto& c : cases) {
    EXPECT_NEAR(studentized_range_quantile(c.p, c.k, c.nu, cache), c.expected, c.tolerance)
        << "p " << c.p << " k " << c.k << " nu " << c.nu;
  }
}

// To three decimals, the third taken from the reference integration where tables print two.
TEST(StudentizedRangeQuantile, MatchesToThreeDecimals) {
  // The row for three groups and one degree of freedom is the demanding one: 26.976 within 5e-4
  // asks for a relative accuracy of about 2e-5, where the table check allows 5e-3 around 26.98.
  // The last two rows must give the same three decimals for a million degrees and for the limit.
  const struct {
    double p;
    std::uint64_t k;
    std::uint64_t nu;
    double expected;
  } cases[] = {
      {0.95, 3, 10, 3.877}, {0.95, 5, 20, 4.232}, {0.99, 4, 30, 4.799}, {0.95, 3, 1, 26.976},
      // A million degrees of freedom lie within 1e-5 of the limit, the range of three normal values.
      {0.95, 3, 1'000'000, 3.314}, {0.95, 3, unlimited, 3.314},
  };
  StudentizedRangeQuantileCache cache;
  for (const auto& c : cases) {
    EXPECT_NEAR(studentized_range_quantile(c.p, c.k, c.nu, cache), c.expected, 5e-4)
        << "p " << c.p << " k " << c.k << " nu " << c.nu;
  }
  // Both quantiles were stored by the loop, so this compares the cached results with each other.
  // It is fifty times tighter than the loop's tolerance and would show a jump between the finite
  // and the unlimited computation that three decimals hide.
  EXPECT_NEAR(studentized_range_quantile(0.95, 3, 1'000'000, cache), studentized_range_quantile(0.95, 3, unlimited, cache),
              1e-5);
}

// Near the upper end of the outer integral the power x^(nu/2 - 1) of the chi-square density
// overflows for nu between about 236 and 320; the density must still be the tiny true value.
TEST(StudentizedRangeQuantile, StaysAccurateForManyDegreesOfFreedom) {
  // A chi-square variable with 300 degrees of freedom is a gamma variable with shape 150 and rate
  // 0.5, hence the two arguments. The point that leaves 1e-14 above it lies somewhat beyond 500.
  // There x^149 is of the order of 1e400, past the largest double of about 1.8e308, although the
  // density itself is tiny.
  const double upper_end = platform::inverse_gamma_cdf(0.99999999999999, 150.0, 0.5);
  // One unit below the end keeps the point inside the range of the outer integral while the power
  // still overflows. The remaining arguments are q, k and nu; nu must stay twice the shape used
  // above, or the point no longer belongs to this density.
  const double integrand = studentized_range_inner_integral(upper_end - 1.0, 3.3, 3, 300);
  // An overflowing power times a vanishing exponential gives infinity or NaN, and isfinite rejects
  // both. The two bounds after it then make sure that the finite result is not negative and is as
  // small as the far tail demands.
  EXPECT_TRUE(std::isfinite(integrand));
  EXPECT_GE(integrand, 0.0);
  EXPECT_LT(integrand, 1e-10);

  // Continuous across the switch to the logarithmic density above nu = 320.
  EXPECT_NEAR(studentized_range_cdf(3.3, 3, 300), studentized_range_cdf(3.3, 3, 322), 2e-4);
  StudentizedRangeQuantileCache cache;
  // These values span the upper part of the range in which the plain power can overflow, and 320
  // is the last one before the logarithmic density takes over. The quantile falls as nu grows, so
  // for more than 120 degrees it must lie strictly between the two limits below.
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
    // The formula reduces to sqrt(2) tan(pi p / 2). For p 0.95 that is 1.41421 * 12.7062, about
    // 17.97, still below fifty; for 0.99 it is about 90 and for 0.999 about 900, so these two need
    // the search to go further out. The tolerance is relative, because the results span a factor
    // of fifty.
    const double expected = std::numbers::sqrt2 * std::tan(std::numbers::pi * (p / 2.0));
    EXPECT_NEAR(studentized_range_quantile(p, 2, 1, cache), expected, expected * 1e-9) << p;
  }
  // The published table value for eleven groups and one degree of freedom.
  EXPECT_NEAR(studentized_range_quantile(0.95, 11, 1, cache), 50.59, 5e-3);
}

// The p used here is the largest double below 1, about 1 - 1.1e-16. The quadrature comes to 1 only
// within its own accuracy, so its value can stay below p however large q becomes. The quantile
// must then end its search and return infinity instead of widening the bracket forever or
// returning its last trial point.
TEST(StudentizedRangeQuantile, IsInfiniteWhenTheDistributionNeverReachesP) {
  StudentizedRangeQuantileCache cache;
  EXPECT_EQ(studentized_range_quantile(std::nextafter(1.0, 0.0), 3, 10, cache), inf);
}

// Covers what a caller may rely on in the cache: one entry for each combination of k, nu and the
// bit pattern of p, filled on a miss and returned unchanged on a hit.
TEST(StudentizedRangeQuantile, CachesByExactBitsOfP) {
  StudentizedRangeQuantileCache cache;
  const double first = studentized_range_quantile(0.95, 3, 10, cache);
  ASSERT_EQ(cache.size(), 1U);
  // The key takes k, nu, p, while the quantile function takes p, k, nu. The two integers have the
  // same type, so the compiler would not notice if they were swapped.
  EXPECT_EQ(cache.at(StudentizedRangeKey::of(3, 10, 0.95)), first);

  // A hit returns what the cache holds without evaluating anything.
  cache[StudentizedRangeKey::of(3, 10, 0.95)] = 123.0;
  // 123.0 is far from the true quantile of about 3.877, so getting it back proves that the entry
  // was read and not computed again. The unchanged size shows that the hit added nothing.
  EXPECT_EQ(studentized_range_quantile(0.95, 3, 10, cache), 123.0);
  EXPECT_EQ(cache.size(), 1U);

  // Adding one to the bit pattern of a positive finite double gives the next larger double, here
  // about 1.1e-16 above 0.95. It is the smallest change of p that has to count as a different key.
  const double next_p = std::bit_cast<double>(std::bit_cast<std::uint64_t>(0.95) + 1);
  const double neighbour = studentized_range_quantile(next_p, 3, 10, cache);
  EXPECT_EQ(cache.size(), 2U);
  // The neighbour is compared with the value computed at the start, not with the planted 123.0, so
  // a lookup that rounded p or searched with a tolerance would fail both here and in the size
  // check.
  EXPECT_NEAR(neighbour, first, 1e-9);

  // Changing k alone and then nu alone must each add an entry, which brings the size from two to
  // four. The results are ignored because only the stored keys matter here.
  studentized_range_quantile(0.95, 4, 10, cache);
  studentized_range_quantile(0.95, 3, 11, cache);
  EXPECT_EQ(cache.size(), 4U);
  // The planted value is still in place after three further computations, so filling other entries
  // does not overwrite or refresh an existing one.
  EXPECT_EQ(cache.at(StudentizedRangeKey::of(3, 10, 0.95)), 123.0);
}

}  // namespace
}  // namespace studentized_range_test
}  // namespace tarvix::core
