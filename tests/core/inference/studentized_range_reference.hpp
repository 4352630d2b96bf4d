// Test-only: the studentized range distribution computed independently of the product, to make
// the reference values of the tests. Adaptive Gauss-Kronrod quadrature in long double: the range
// probability over y, and the outer integral over the chi variable t = sqrt(x) (not the product's
// logarithmic variable), with the upper tail 1 - P integrated on its own so that it keeps its
// relative precision. Slow (about a second a value): the tests use the table it printed.
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tarvix::testing::studentized_range_reference {

using Real = long double;

constexpr Real pi = 3.14159265358979323846264338327950288L;
constexpr Real kronrod_nodes[8] = {
    0.991455371120812639206854697526329L, 0.949107912342758524526189684047851L, 0.864864423359769072789712788640926L,
    0.741531185599394439863864773280788L, 0.586087235467691130294144845693013L, 0.405845151377397166906606412076961L,
    0.207784955007898467600689403773245L, 0.0L};
constexpr Real kronrod_weights[8] = {
    0.022935322010529224963732008058970L, 0.063092092629978553290700663189204L, 0.104790010322250183839876322541518L,
    0.140653259715525918745189590510238L, 0.169004726639267902826583426598550L, 0.190350578064785409913256402421014L,
    0.204432940075298892414161999234649L, 0.209482141084727828012999174891714L};
constexpr Real gauss_weights[4] = {0.129484966168869693270611432679082L, 0.279705391489276667901467771423780L,
                                   0.381830050505118944950369775488975L, 0.417959183673469387755102040816327L};

// Halves [a, b] until the Kronrod and Gauss sums agree to `tolerance`, or to rounding of the panel.
template <typename F>
Real adaptive(const F& f, Real a, Real b, Real tolerance, int depth) {
  const Real c = (a + b) / 2, h = (b - a) / 2;
  Real kronrod = kronrod_weights[7] * f(c), gauss = gauss_weights[3] * f(c), size = kronrod_weights[7] * std::fabs(f(c));
  for (int i = 0; i < 7; ++i) {
    const Real left = f(c - h * kronrod_nodes[i]), right = f(c + h * kronrod_nodes[i]);
    kronrod += kronrod_weights[i] * (left + right);
    size += kronrod_weights[i] * (std::fabs(left) + std::fabs(right));
    if (i % 2 == 1) gauss += gauss_weights[i / 2] * (left + right);
  }
  const Real error = std::fabs(kronrod - gauss) * h;
  if (depth > 30 || error <= tolerance || error <= 1e-17L * size * h) return kronrod * h;
  return adaptive(f, a, c, tolerance / 2, depth + 1) + adaptive(f, c, b, tolerance / 2, depth + 1);
}

template <typename F>
Real integrate(const F& f, std::vector<Real> cuts, Real tolerance) {
  std::sort(cuts.begin(), cuts.end());
  Real sum = 0;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
    if (cuts[i + 1] > cuts[i]) sum += adaptive(f, cuts[i], cuts[i + 1], tolerance, 0);
  return sum;
}

inline Real normal_cdf(Real x) { return std::erfc(-x / std::sqrt(2.0L)) / 2; }
inline Real normal_density(Real x) { return std::exp(-x * x / 2) / std::sqrt(2 * pi); }

// P(range of k standard normal values <= w).
inline Real range_cdf(Real w, std::uint64_t k) {
  if (w <= 0) return 0;
  const auto f = [&](Real y) { return normal_density(y) * std::pow(normal_cdf(y + w) - normal_cdf(y), Real(k - 1)); };
  return k * integrate(f, {-12, -w / 2 - 3, -w / 2 - 1, -w / 2, -w / 2 + 1, -w / 2 + 3, 12}, 1e-16L);
}

struct Value {
  Real cdf;
  Real tail;
};

// P(Q <= q) and 1 - P(Q <= q) for k groups and nu degrees of freedom; nu = 0 stands for unlimited.
inline Value studentized_range(Real q, std::uint64_t k, std::uint64_t nu) {
  if (nu == 0) {
    const Real r = range_cdf(q, k);
    return {r, 1 - r};
  }
  const Real n = nu;
  const Real log_norm = (n / 2 - 1) * std::log(2.0L) + std::lgamma(n / 2);
  const Real mode = std::sqrt(std::max(n - 1, Real(0)));
  const Real at_mode = nu == 1 ? -log_norm : (n - 1) * std::log(mode) - mode * mode / 2 - log_norm;
  // The chi density t^(nu-1) e^(-t^2/2) / (2^(nu/2-1) Gamma(nu/2)), taken relative to its mode with
  // log1p(x) - x summed as a series near 0, so that it keeps its precision for a million degrees.
  const auto density = [&](Real t) -> Real {
    if (nu == 1) return std::exp(-t * t / 2 - log_norm);
    if (t <= 0) return 0;
    const Real d = t - mode, x = d / mode;
    Real log1p_minus_x = 0;
    if (std::fabs(x) < 0.01L) {
      Real power = x * x;
      for (int j = 2; j < 14; ++j, power *= x) log1p_minus_x += (j % 2 == 1 ? power : -power) / j;
    } else {
      log1p_minus_x = std::log1p(x) - x;
    }
    return std::exp(at_mode + mode * mode * log1p_minus_x - d * d / 2);
  };
  std::vector<Real> cuts{0, mode + 60};
  for (const Real m : {-40, -20, -10, -5, -2, -1, 0, 1, 2, 5, 10, 20, 40}) cuts.push_back(std::max(Real(0), mode + m));
  for (const Real w : {0.01L, 0.1L, 0.3L, 1.0L, 2.0L, 3.0L, 5.0L, 8.0L, 12.0L})
    cuts.push_back(std::min(mode + 60, std::sqrt(n) * w / q));
  const auto below = [&](Real t) { return density(t) * range_cdf(q * t / std::sqrt(n), k); };
  const auto above = [&](Real t) { return density(t) * (1 - range_cdf(q * t / std::sqrt(n), k)); };
  return {integrate(below, cuts, 1e-14L), integrate(above, cuts, 1e-17L)};
}

}  // namespace tarvix::testing::studentized_range_reference
