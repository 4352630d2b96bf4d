#include "core/profile/packed_profiles.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/core_error.hpp"

namespace tarvix::core {
namespace {

// Two quotients per instruction: each lane is an IEEE division, so the bits are those of one at a time.
using DoublePair = double __attribute__((vector_size(16)));

void divide_by(const double* values, std::size_t length, double divisor, double* quotients) {
  const DoublePair divisors = {divisor, divisor};
  std::size_t k = 0;
  for (; k + 2 <= length; k += 2) {
    DoublePair pair;
    std::memcpy(&pair, values + k, sizeof pair);
    pair /= divisors;
    std::memcpy(quotients + k, &pair, sizeof pair);
  }
  for (; k < length; ++k) quotients[k] = values[k] / divisor;
}

}  // namespace

PackedProfiles::PackedProfiles(std::size_t width, std::span<const std::span<const std::optional<double>>> rows)
    : width_(width), words_((width + 63) / 64) {
  if (width > std::numeric_limits<std::uint32_t>::max()) fault("packed profile rows too wide");
  values_.reserve(rows.size() * width);
  defined_bits_.resize(rows.size() * words_);
  magnitude_order_.reserve(rows.size() * width);
  defined_counts_.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& source = rows[r];
    if (source.size() != width) fault("packed profile row of the wrong width");
    const double* row_values = values_.data() + values_.size();
    const auto order_start = magnitude_order_.size();
    for (std::size_t k = 0; k < width; ++k) {
      values_.push_back(source[k].value_or(0.0));
      if (!source[k]) continue;
      defined_bits_[r * words_ + k / 64] |= std::uint64_t{1} << (k % 64);
      magnitude_order_.push_back(static_cast<std::uint32_t>(k));
    }
    const auto defined = magnitude_order_.size() - order_start;
    defined_counts_.push_back(static_cast<std::uint32_t>(defined));
    std::stable_sort(magnitude_order_.begin() + order_start, magnitude_order_.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return std::fabs(row_values[x]) > std::fabs(row_values[y]); });
    magnitude_order_.resize(order_start + width);
  }
}

double PackedProfiles::largest_shared_magnitude(std::size_t row, std::size_t other) const {
  const std::uint32_t* order = magnitude_order_.data() + row * width_;
  for (std::uint32_t t = 0; t < defined_counts_[row]; ++t)
    if (defines(other, order[t])) return std::fabs(values_[row * width_ + order[t]]);
  return 0.0;
}

PackedProfiles::SharedExtent PackedProfiles::shared_extent(std::size_t a, std::size_t b) const {
  std::uint64_t count = 0;
  for (std::size_t w = 0; w < words_; ++w)
    count += std::popcount(defined_bits_[a * words_ + w] & defined_bits_[b * words_ + w]);
  if (count == 0) return {};
  return {count, largest_shared_magnitude(a, b), largest_shared_magnitude(b, a)};
}

bool PackedProfiles::cosine_defined(std::size_t a, std::size_t b, std::uint64_t minimum_overlap) const {
  const SharedExtent extent = shared_extent(a, b);
  if (extent.count == 0 || extent.count < minimum_overlap) return false;
  const double scale = std::max(extent.largest_a, extent.largest_b);
  if (scale == 0.0) return false;
  // One side holds the scale itself, so its squared norm is at least 1 and the norms' product is
  // positive exactly when the other norm is. A norm is positive exactly when its largest scaled
  // square is: squares of smaller magnitudes are no larger, and adding them never lowers a sum.
  const double ratio_a = extent.largest_a / scale;
  const double ratio_b = extent.largest_b / scale;
  return ratio_a * ratio_a > 0.0 && ratio_b * ratio_b > 0.0;
}

std::optional<double> PackedProfiles::cosine(std::size_t a, std::size_t b, std::uint64_t minimum_overlap) const {
  const SharedExtent extent = shared_extent(a, b);
  if (extent.count == 0 || extent.count < minimum_overlap) return std::nullopt;
  const double scale = std::max(extent.largest_a, extent.largest_b);
  if (scale == 0.0) return std::nullopt;

  const double* values_a = values_.data() + a * width_;
  const double* values_b = values_.data() + b * width_;
  // Plain sums in position order from -0.0, so a sum over no terms keeps its sign. The quotients of a
  // chunk are formed first, in a loop free of dependencies that the divider can pipeline.
  double dot = -0.0;
  double norm_a = -0.0;
  double norm_b = -0.0;
  constexpr std::size_t kChunk = 64;
  std::array<double, kChunk> scaled_a;
  std::array<double, kChunk> scaled_b;
  for (std::size_t start = 0; start < width_; start += kChunk) {
    const std::size_t length = std::min(kChunk, width_ - start);
    divide_by(values_a + start, length, scale, scaled_a.data());
    divide_by(values_b + start, length, scale, scaled_b.data());
    const std::uint64_t shared = defined_bits_[a * words_ + start / 64] & defined_bits_[b * words_ + start / 64];
    for (std::size_t k = 0; k < length; ++k) {
      if (((shared >> k) & 1) == 0) continue;
      const double x = scaled_a[k];
      const double y = scaled_b[k];
      dot += x * y;
      norm_a += x * x;
      norm_b += y * y;
    }
  }
  const double norm_product = norm_a * norm_b;
  if (!(norm_product > 0.0)) return std::nullopt;
  return std::clamp(dot / std::sqrt(norm_product), -1.0, 1.0);
}

}  // namespace tarvix::core
