#include "core/inference/studentized_range.hpp"

#include <algorithm>
#include <array>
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

// A node y of a rule for the range integral, with phi(y) and Phi(y), which do not depend on w and are
// therefore computed once for every evaluation.
struct RangeNode {
  double y;
  double density;
  double cdf;

  explicit RangeNode(double at)
      : y(at), density(std::exp(-(at * at) / 2.0) / sqrt_two_pi), cdf(platform::standard_normal_cdf(at)) {}
};

// phi(y) max(Phi(y + w) - Phi(y), 0)^(k - 1).
double range_integrand(const RangeNode& node, double w, std::uint64_t k) {
  const double spread = std::max(platform::standard_normal_cdf(node.y + w) - node.cdf, 0.0);
  return node.density * whole_power(spread, k - 1);
}

// A Gauss-Legendre rule on one panel [middle - half, middle + half] of the range integral: its node
// pairs middle + offset and middle - offset with their shared weight, from the outermost inwards.
struct RangePanel {
  struct NodePair {
    RangeNode above;
    RangeNode below;
    double weight;
  };
  double half = 0.0;
  std::vector<NodePair> pairs;

  RangePanel(const GaussLegendreRule& rule, double middle, double half_width) : half(half_width) {
    for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
      const double offset = half * rule.nodes[i];
      pairs.push_back({RangeNode(middle + offset), RangeNode(middle - offset), rule.weights[i]});
    }
  }

  double integral(double w, std::uint64_t k) const {
    double sum = 0.0;
    for (const NodePair& pair : pairs) {
      sum += pair.weight * (range_integrand(pair.above, w, k) + range_integrand(pair.below, w, k));
    }
    return half * sum;
  }
};

// P(range of k standard normal values <= w) by the 64-point rule on [-9, 9].
double range_probability(double w, std::uint64_t k) {
  static const RangePanel panel(inner_rule(), 0.0, range_half_width);
  return clamp_unit(panel.integral(w, k) * static_cast<double>(k));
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

// ---------------------------------------------------------------------------------------------
// Wide-range integration, for the shapes where the fixed rule above is not accurate: few degrees
// of freedom (the chi-square density is singular or steep at 0, and the upper tail lives in a
// narrow strip near 0 that the fixed nodes miss), many degrees of freedom (the density is a peak
// of width sqrt(2 nu) that falls between the fixed nodes) and many groups (the range integrand is
// a peak narrower than the 64 fixed nodes resolve).
//
// The outer variable is u = ln s, s = sqrt(x / nu) the scaled chi variable. In u the density of
// s has its mode at 0 and width 1 / sqrt(2 nu) whatever nu, and the range probability R(q e^u)
// rises over a fixed width in u whatever q, so one adaptive rule serves every shape.

// 1 - 1e-14 and 1e-14: the chi-square mass left outside the integration on either side.
constexpr double wide_lower_probability = 1e-14;
// R_k(w) <= R_2(w) <= w / sqrt(pi) for every k; below this w the range probability is under 1e-14.
constexpr double negligible_range = 1e-14;
// The bound on the difference of the Kronrod and Gauss sums over the whole outer interval, shared
// out over its panels by width. The difference overstates the error of the Kronrod sum by orders
// of magnitude: against the reference the result is good to about 1e-10.
constexpr double wide_tolerance = 1e-9;
// From here on the distribution function is taken as its limit, the range probability itself: it
// differs from it by about 1 / nu, under 1e-11 here.
constexpr std::uint64_t limit_degrees = 1'000'000'000'000;
constexpr int wide_depth_limit = 30;
// Panels of the range integral on [-range_half_width - 1, range_half_width + 1]: wide enough for
// the peak of the largest group counts to be resolved by the nodes of every panel.
constexpr int range_panel_count = 8;
constexpr int range_panel_order = 20;

const GaussLegendreRule& panel_rule() {
  static const GaussLegendreRule rule = compute_gauss_legendre_rule(range_panel_order);
  return rule;
}

std::vector<RangePanel> fine_range_panels() {
  const double lower = -range_half_width - 1.0;
  const double width = (2.0 * range_half_width + 2.0) / range_panel_count;
  std::vector<RangePanel> panels;
  for (int panel = 0; panel < range_panel_count; ++panel) {
    const double a = lower + panel * width;
    const double half = ((a + width) - a) / 2.0;
    panels.emplace_back(panel_rule(), a + half, half);
  }
  return panels;
}

// P(range of k standard normal values <= w) by a composite rule, accurate to better than 1e-9 for
// every k up to 100.
double fine_range_probability(double w, std::uint64_t k) {
  static const std::vector<RangePanel> panels = fine_range_panels();
  double sum = 0.0;
  for (const RangePanel& panel : panels) sum += panel.integral(w, k);
  return clamp_unit(sum * static_cast<double>(k));
}

// fine_range_probability for one group count, interpolated: a Chebyshev polynomial on each panel of
// [0, table_end], and beyond it the value at infinity, which the composite rule already gives there
// to the last bit (every Phi(y + w) of its nodes rounds to 1). The range probability is smooth in w
// on the scale of the spread of the range, no less than about 0.3 for the largest group counts, so
// that a panel of a quarter is resolved to within rounding by 16 points. Interpolated, one
// value costs a few dozen operations instead of 160 normal integrands.
class RangeProbabilityTable {
 public:
  explicit RangeProbabilityTable(std::uint64_t k) : groups_(k), beyond_end_(fine_range_probability(table_end, k)) {
    for (std::size_t panel = 0; panel < panel_count; ++panel) fit_panel(panel);
  }

  std::uint64_t groups() const { return groups_; }

  double operator()(double w) const {
    // A NaN w stays NaN, as the rule gives it.
    if (!(w < table_end)) return w >= table_end ? beyond_end_ : w;
    if (!(w > 0.0)) return 0.0;
    const double scaled = w / panel_width;
    const std::size_t panel = std::min(static_cast<std::size_t>(scaled), panel_count - 1);
    // The panel's variable on [-1, 1].
    const double t = 2.0 * (scaled - static_cast<double>(panel)) - 1.0;
    return clamp_unit(clenshaw(coefficients_[panel], t));
  }

 private:
  static constexpr std::size_t panel_count = 80;
  static constexpr double panel_width = 0.25;
  static constexpr double table_end = panel_count * panel_width;
  static constexpr std::size_t order = 16;
  using Coefficients = std::array<double, order>;

  // The coefficients of the polynomial through the panel's values at the Chebyshev points.
  void fit_panel(std::size_t panel) {
    std::array<double, order> angles{};
    std::array<double, order> values{};
    for (std::size_t j = 0; j < order; ++j) {
      angles[j] = std::numbers::pi * (static_cast<double>(j) + 0.5) / static_cast<double>(order);
      const double w = panel_width * (static_cast<double>(panel) + (std::cos(angles[j]) + 1.0) / 2.0);
      values[j] = fine_range_probability(w, groups_);
    }
    Coefficients& c = coefficients_[panel];
    for (std::size_t m = 0; m < order; ++m) {
      double sum = 0.0;
      for (std::size_t j = 0; j < order; ++j) sum += values[j] * std::cos(static_cast<double>(m) * angles[j]);
      c[m] = (m == 0 ? 1.0 : 2.0) * sum / static_cast<double>(order);
    }
  }

  static double clenshaw(const Coefficients& c, double t) {
    double next = 0.0;
    double after = 0.0;
    for (std::size_t m = order - 1; m > 0; --m) {
      const double current = 2.0 * t * next - after + c[m];
      after = next;
      next = current;
    }
    return t * next - after + c[0];
  }

  std::uint64_t groups_;
  double beyond_end_;
  std::array<Coefficients, panel_count> coefficients_{};
};

// What a thread computed for the last few keys it asked for, the oldest replaced first. The
// comparisons of one group set share their group count and degrees of freedom, so that what depends
// on those alone is computed once for all of them. A value is a function of its key alone, so what a
// thread holds never changes a result.
template <typename Value>
class RecentValues {
 public:
  template <typename Make>
  const Value& get(std::uint64_t key, Make&& make) {
    for (const std::optional<Entry>& entry : entries_) {
      if (entry && entry->key == key) return entry->value;
    }
    std::optional<Entry>& slot = entries_[next_replaced_];
    next_replaced_ = (next_replaced_ + 1) % entries_.size();
    slot.emplace(Entry{key, make()});
    return slot->value;
  }

 private:
  struct Entry {
    std::uint64_t key;
    Value value;
  };
  std::array<std::optional<Entry>, 4> entries_{};
  std::size_t next_replaced_ = 0;
};

const RangeProbabilityTable& range_probability_table(std::uint64_t k) {
  thread_local RecentValues<RangeProbabilityTable> tables;
  return tables.get(k, [k] { return RangeProbabilityTable(k); });
}

// The chi-square quantiles with nu degrees of freedom at 1e-14 and 1 - 1e-14, between which the
// outer integrals run.
struct ChiSquareEnds {
  double lower;
  double upper;
};

const ChiSquareEnds& chi_square_ends(std::uint64_t nu) {
  thread_local RecentValues<ChiSquareEnds> ends;
  return ends.get(nu, [nu] {
    const double shape = static_cast<double>(nu) / 2.0;
    return ChiSquareEnds{platform::inverse_gamma_cdf(wide_lower_probability, shape, 0.5),
                         platform::inverse_gamma_cdf(outer_upper_probability, shape, 0.5)};
  });
}

// e^v - 1 - v without cancellation near 0.
double exp_minus_one_minus_linear(double v) {
  if (std::fabs(v) < 1e-3) {
    const double v2 = v * v;
    return v2 / 2.0 + v2 * v / 6.0 + v2 * v2 / 24.0 + v2 * v2 * v / 120.0;
  }
  return std::expm1(v) - v;
}

// a ln a - a - ln Gamma(a), by Stirling's series where the three terms would cancel.
double gamma_normalisation(double a) {
  if (a < 1000.0) return a * std::log(a) - a - platform::log_gamma_function(a);
  return 0.5 * std::log(a / (2.0 * std::numbers::pi)) - 1.0 / (12.0 * a) + 1.0 / (360.0 * a * a * a);
}

// The density of u = ln sqrt(x / nu) for x chi-square with nu degrees of freedom:
// 2 exp(a (2u + 1 - e^{2u}) + a ln a - a - ln Gamma(a)) with a = nu / 2.
struct LogChiDensity {
  double shape;
  double log_constant;

  explicit LogChiDensity(std::uint64_t nu)
      : shape(static_cast<double>(nu) / 2.0), log_constant(std::log(2.0) + gamma_normalisation(shape)) {}

  double operator()(double u) const {
    return std::exp(log_constant - shape * exp_minus_one_minus_linear(2.0 * u));
  }
};

// The 7-point Gauss rule and its 15-point Kronrod extension on [-1, 1]: the positive nodes from
// the one nearest 1 inwards, then 0. The Gauss nodes are the Kronrod nodes of odd index.
constexpr std::array<double, 8> kronrod_nodes{0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
                                              0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
                                              0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
                                              0.207784955007898467600689403773245, 0.0};
constexpr std::array<double, 8> kronrod_weights{
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204, 0.104790010322250183839876322541518,
    0.140653259715525918745189590510238, 0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
constexpr std::array<double, 4> gauss_weights{0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                                              0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

// The integral over [a, b] by the Kronrod rule, halving the interval until the Gauss rule agrees
// with it to within `tolerance`.
template <typename Integrand>
double adaptive_integral(double a, double b, double tolerance, int depth, Integrand& integrand) {
  const double half = (b - a) / 2.0;
  const double middle = a + half;
  const double centre = integrand(middle);
  double kronrod = kronrod_weights[7] * centre;
  double gauss = gauss_weights[3] * centre;
  for (std::size_t i = 0; i < 7; ++i) {
    const double offset = half * kronrod_nodes[i];
    const double pair = integrand(middle - offset) + integrand(middle + offset);
    kronrod += kronrod_weights[i] * pair;
    if (i % 2 == 1) gauss += gauss_weights[i / 2] * pair;
  }
  kronrod *= half;
  gauss *= half;
  // A NaN difference ends the halving too.
  if (!(std::fabs(kronrod - gauss) > tolerance) || depth >= wide_depth_limit) return kronrod;
  return adaptive_integral(a, middle, tolerance / 2.0, depth + 1, integrand) +
         adaptive_integral(middle, b, tolerance / 2.0, depth + 1, integrand);
}

// Where the fixed rule is within 1e-7 of the distribution function, and within 1% of its upper
// tail down to 1e-6, as measured against an independent high-precision integration: up to nine
// groups (beyond, the 64 inner nodes miss the narrowing peak of the range integrand) and up to
// 10,000 degrees of freedom (beyond, the chi-square peak falls between the 96 outer nodes). With
// six or fewer degrees of freedom the upper tail sits in a strip near x = 0 that narrows as q
// grows; the rule holds only up to a q that depends on nu (the odd counts, whose density has a
// root singularity at 0, fare worst).
bool fixed_rule_is_accurate(double q, std::uint64_t k, std::uint64_t nu) {
  constexpr std::uint64_t most_groups = 9;
  constexpr std::uint64_t most_degrees = 10000;
  // The largest q for one to six degrees of freedom.
  constexpr std::array<double, 6> small_degrees_reach{40.0, 7.0, 2.0, 12.0, 16.0, 24.0};
  if (k > most_groups || nu > most_degrees) return false;
  return nu > small_degrees_reach.size() || q <= small_degrees_reach[nu - 1];
}

double wide_range_cdf(double q, std::uint64_t k, std::uint64_t nu) {
  const double degrees = static_cast<double>(nu);
  const ChiSquareEnds& ends = chi_square_ends(nu);
  const double upper = 0.5 * std::log(ends.upper / degrees);
  const double lower = std::max(0.5 * std::log(ends.lower / degrees), std::log(negligible_range / q));
  if (!(lower < upper)) return 0.0;
  const LogChiDensity density(nu);
  const RangeProbabilityTable& range = range_probability_table(k);
  auto integrand = [&](double u) { return density(u) * range(q * std::exp(u)); };

  // Break points where the integrand changes shape: around the mode of the density, on the scale
  // of its width, and where the range probability rises.
  const double spread = 1.0 / std::sqrt(2.0 * degrees);
  std::vector<double> cuts{lower, upper};
  for (const double step : {-12.0, -4.0, 0.0, 4.0}) cuts.push_back(step * spread);
  for (const double w : {1.0, 4.0}) cuts.push_back(std::log(w / q));
  std::erase_if(cuts, [&](double cut) { return !(cut >= lower && cut <= upper); });
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const double share = wide_tolerance * (cuts[i + 1] - cuts[i]) / (upper - lower);
    sum += adaptive_integral(cuts[i], cuts[i + 1], share, 0, integrand);
  }
  return clamp_unit(sum);
}

}  // namespace

double studentized_range_inner_integral(double x, double q, std::uint64_t k, std::uint64_t nu) {
  return chi_square_density(x, nu) * range_probability(q * std::sqrt(x / static_cast<double>(nu)), k);
}

double studentized_range_cdf(double q, std::uint64_t k, std::uint64_t nu) {
  if (q <= 0.0) return 0.0;
  if (std::isnan(q)) return q;
  const bool unlimited = nu >= limit_degrees;
  const double degrees = nu == studentized_range_unlimited_degrees ? std::numeric_limits<double>::infinity()
                                                                   : static_cast<double>(nu);
  if (k == 2) return clamp_unit(2.0 * platform::student_t_cdf(q / sqrt_two, degrees) - 1.0);
  if (unlimited) return range_probability_table(k)(q);
  if (!fixed_rule_is_accurate(q, k, nu)) return wide_range_cdf(q, k, nu);
  const double upper = chi_square_ends(nu).upper;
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
