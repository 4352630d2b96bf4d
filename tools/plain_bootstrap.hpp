// The bootstrap resample correlation in its plain form: separate x and y arrays, one index drawn and
// added at a time. The reference the batched form is held to, bit for bit, in tests and benchmarks;
// the benchmarks also run the same loop on the generator the program had before its draws were batched.
// Thread-safety: pure.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/chacha.hpp"

namespace tarvix::tools {

// Generator: anything with uniform_index(n) drawing as platform::ChaCha20 does.
template <class Generator>
std::optional<double> plain_bootstrap_resample_correlation_from(std::span<const double> x, std::span<const double> y,
                                                                Generator generator) {
  const std::size_t n = x.size();
  if (n < 2 || y.size() != n) return std::nullopt;
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t draw = 0; draw < n; ++draw) {
    const std::uint64_t index = generator.uniform_index(n);
    const double a = x[index];
    const double b = y[index];
    sx += a;
    sy += b;
    sxy += a * b;
    sxx += a * a;
    syy += b * b;
  }
  const auto count = static_cast<double>(n);
  const double numerator = count * sxy - sx * sy;
  const double spread = (count * sxx - sx * sx) * (count * syy - sy * sy);
  if (!(spread > 0.0)) return std::nullopt;
  return std::min(1.0, std::max(-1.0, numerator / std::sqrt(spread)));
}

inline std::optional<double> plain_bootstrap_resample_correlation(std::span<const double> x,
                                                                  std::span<const double> y,
                                                                  std::uint64_t resample_seed) {
  return plain_bootstrap_resample_correlation_from(x, y, platform::ChaCha20::from_seed(resample_seed));
}

}  // namespace tarvix::tools
