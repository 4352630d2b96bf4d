#include "core/inference/studentized_range.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "platform/distributions.hpp"

namespace tarvix::core {
namespace {

constexpr double sqrt_two = 1.4142135623730951;
constexpr double sqrt_two_pi = 2.5066282746310007;
// The outer integral runs up to the chi-square quantile at 1 - 1e-14.
constexpr double outer_upper_probability = 0.99999999999999;
// The range integrand is integrated over [-9, 9] only; the tails beyond are below 1e-18.
constexpr double range_half_width = 9.0;
constexpr double first_bracket_upper = 50.0;
constexpr int bisection_halvings = 60;

// The positive nodes of a Gauss-Legendre rule of even order, from the one nearest 1 inwards; the
// rule uses each node with its negative and the shared weight.
struct GaussLegendreRule {
  std::vector<double> nodes;
  std::vector<double> weights;
};

GaussLegendreRule compute_gauss_legendre_rule(int order) {
  constexpr double newton_tolerance = 1e-15;
  // Newton's method converges in a handful of passes from this start; the cap only guards the loop.
  constexpr int newton_pass_limit = 100;
  GaussLegendreRule rule;
  for (int i = 0; i < order / 2; ++i) {
    double z = std::cos(((i + 0.75) * std::numbers::pi) / (order + 0.5));
    double derivative = 0.0;
    double next = z;
    for (int pass = 0; pass < newton_pass_limit; ++pass) {
      double p_current = 1.0;   // P_0
      double p_previous = 0.0;  // P_-1
      for (int j = 1; j <= order; ++j) {
        const double p_before = p_previous;
        p_previous = p_current;
        p_current = ((2.0 * j - 1.0) * z * p_previous - (j - 1.0) * p_before) / j;
      }
      derivative = order * (z * p_current - p_previous) / (z * z - 1.0);
      next = z - p_current / derivative;
      if (std::fabs(next - z) < newton_tolerance) break;
      z = next;
    }
    rule.nodes.push_back(next);
    rule.weights.push_back(2.0 / ((1.0 - next * next) * (derivative * derivative)));
  }
  return rule;
}

const GaussLegendreRule& outer_rule() {
  static const GaussLegendreRule rule = compute_gauss_legendre_rule(96);
  return rule;
}

const GaussLegendreRule& inner_rule() {
  static const GaussLegendreRule rule = compute_gauss_legendre_rule(64);
  return rule;
}

double clamp_unit(double x) { return std::clamp(x, 0.0, 1.0); }

// x to a whole-number power by repeated squaring, the same bits on every C library.
double whole_power(double x, std::uint64_t exponent) {
  double result = 1.0;
  while (exponent != 0) {
    if ((exponent & 1U) != 0) result *= x;
    exponent >>= 1U;
    if (exponent != 0) x *= x;
  }
  return result;
}

double chi_square_log_density(double x, double shape, double rate) {
  return (shape - 1.0) * std::log(x) + shape * std::log(rate) - rate * x - platform::log_gamma_function(shape);
}

// The chi-square density with nu degrees of freedom, as the gamma density of shape nu/2, rate 1/2.
double chi_square_density(double x, std::uint64_t nu) {
  const double shape = static_cast<double>(nu) / 2.0;
  constexpr double rate = 0.5;
  if (x < 0.0) return 0.0;
  if (shape == 1.0) return rate * std::exp(-rate * x);
  if (std::isinf(x)) return 0.0;
  if (shape > 160.0) return std::exp(chi_square_log_density(x, shape, rate));
  const double direct =
      std::pow(rate, shape) * std::pow(x, shape - 1.0) * std::exp(-rate * x) / platform::gamma_function(shape);
  if (std::isfinite(direct)) return direct;
  // Near the upper end of the integration x^(shape - 1) overflows for shapes above about 118,
  // although the density itself is tiny there.
  return std::exp(chi_square_log_density(x, shape, rate));
}

double range_integrand(double y, double w, std::uint64_t k) {
  const double density = std::exp(-(y * y) / 2.0) / sqrt_two_pi;
  const double spread = std::max(platform::standard_normal_cdf(y + w) - platform::standard_normal_cdf(y), 0.0);
  return density * whole_power(spread, k - 1);
}

// P(range of k standard normal values <= w).
double range_probability(double w, std::uint64_t k) {
  const GaussLegendreRule& rule = inner_rule();
  double sum = 0.0;
  for (std::size_t j = 0; j < rule.nodes.size(); ++j) {
    const double y = range_half_width * rule.nodes[j];
    sum += rule.weights[j] * (range_integrand(y, w, k) + range_integrand(-y, w, k));
  }
  return clamp_unit((range_half_width * sum) * static_cast<double>(k));
}

// The integral of `integrand` over [0, upper] by the 96-point rule.
template <typename Integrand>
double outer_integral(double upper, Integrand&& integrand) {
  const double half = upper / 2.0;
  const GaussLegendreRule& rule = outer_rule();
  double sum = 0.0;
  for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
    const double offset = half * rule.nodes[i];
    sum += rule.weights[i] * (integrand(half + offset) + integrand(half - offset));
  }
  return half * sum;
}

// With one degree of freedom the chi-square density grows without bound towards 0 like x^(-1/2),
// and a Gauss-Legendre rule on [0, U] misses a few percent of the mass there (the distribution
// function would level off near 0.972 for three groups). In t = sqrt(x) the integrand is smooth:
// f(t^2) 2t = 2 phi(t), and the range scales as q t.
double one_degree_integrand(double t, double q, std::uint64_t k) {
  return 2.0 * (std::exp(-(t * t) / 2.0) / sqrt_two_pi) * range_probability(q * t, k);
}

struct Bracket {
  double lo;
  double hi;
};

void bisect(Bracket& bracket, double p, std::uint64_t k, std::uint64_t nu) {
  for (int i = 0; i < bisection_halvings; ++i) {
    const double mid = (bracket.lo + bracket.hi) / 2.0;
    // A NaN value of the distribution function lowers the upper end.
    if (p > studentized_range_cdf(mid, k, nu)) {
      bracket.lo = mid;
    } else {
      bracket.hi = mid;
    }
  }
}

// For a quantile above 50: doubles the upper end until the distribution function reaches p. Absent
// when it stops growing below p, so that no finite q reaches p.
std::optional<Bracket> widened_bracket(double p, double value_at_first_upper, std::uint64_t k, std::uint64_t nu) {
  Bracket bracket{first_bracket_upper, 2.0 * first_bracket_upper};
  double value_at_lo = value_at_first_upper;
  while (std::isfinite(bracket.hi)) {
    const double value = studentized_range_cdf(bracket.hi, k, nu);
    if (!(p > value)) return bracket;
    if (!(value > value_at_lo)) return std::nullopt;
    value_at_lo = value;
    bracket.lo = bracket.hi;
    bracket.hi *= 2.0;
  }
  return std::nullopt;
}

double find_quantile(double p, std::uint64_t k, std::uint64_t nu) {
  Bracket bracket{0.0, first_bracket_upper};
  bisect(bracket, p, k, nu);
  // Every halving raised the lower end: the quantile may lie beyond the first bracket.
  if (bracket.hi == first_bracket_upper) {
    const double value_at_upper = studentized_range_cdf(first_bracket_upper, k, nu);
    if (p > value_at_upper) {
      const std::optional<Bracket> wider = widened_bracket(p, value_at_upper, k, nu);
      if (!wider) return std::numeric_limits<double>::infinity();
      bracket = *wider;
      bisect(bracket, p, k, nu);
    }
  }
  return (bracket.lo + bracket.hi) / 2.0;
}

}  // namespace

double studentized_range_inner_integral(double x, double q, std::uint64_t k, std::uint64_t nu) {
  return chi_square_density(x, nu) * range_probability(q * std::sqrt(x / static_cast<double>(nu)), k);
}

double studentized_range_cdf(double q, std::uint64_t k, std::uint64_t nu) {
  if (q <= 0.0) return 0.0;
  const double degrees = static_cast<double>(nu);
  if (k == 2) return clamp_unit(2.0 * platform::student_t_cdf(q / sqrt_two, degrees) - 1.0);
  const double upper = platform::inverse_gamma_cdf(outer_upper_probability, degrees / 2.0, 0.5);
  if (nu == 1) {
    return clamp_unit(outer_integral(std::sqrt(upper), [&](double t) { return one_degree_integrand(t, q, k); }));
  }
  return clamp_unit(outer_integral(upper, [&](double x) { return studentized_range_inner_integral(x, q, k, nu); }));
}

double studentized_range_quantile(double p, std::uint64_t k, std::uint64_t nu, StudentizedRangeQuantileCache& cache) {
  const StudentizedRangeKey key = StudentizedRangeKey::of(k, nu, p);
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  const double quantile = find_quantile(p, k, nu);
  cache.emplace(key, quantile);
  return quantile;
}

}  // namespace tarvix::core
