#include "core/profile/packed_profiles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/core_error.hpp"

namespace tarvix::core {
namespace {

constexpr std::uint64_t kDefined = ~std::uint64_t{0};

// The magnitude of a finite double where the mask is all ones, +0.0 where it is zero. Non-negative
// doubles order like their bit patterns, so the larger of two of them is the larger integer.
std::uint64_t masked_magnitude_bits(double value, std::uint64_t mask) {
  return std::bit_cast<std::uint64_t>(std::fabs(value)) & mask;
}

}  // namespace

PackedProfiles::PackedProfiles(std::size_t width, std::span<const std::span<const std::optional<double>>> rows)
    : width_(width) {
  values_.reserve(rows.size() * width);
  defined_masks_.reserve(rows.size() * width);
  row_summaries_.reserve(rows.size());
  for (const auto& source : rows) {
    if (source.size() != width) fault("packed profile row of the wrong width");
    RowSummary summary{.all_defined = true, .largest_magnitude = 0.0};
    for (const auto& value : source) {
      values_.push_back(value.value_or(0.0));
      defined_masks_.push_back(value ? kDefined : 0);
      summary.all_defined = summary.all_defined && value.has_value();
      if (value) summary.largest_magnitude = std::max(summary.largest_magnitude, std::fabs(*value));
    }
    row_summaries_.push_back(summary);
  }
}

PackedProfiles::SharedExtent PackedProfiles::shared_extent(std::size_t a, std::size_t b) const {
  if (row_summaries_[a].all_defined && row_summaries_[b].all_defined)
    return {width_, row_summaries_[a].largest_magnitude, row_summaries_[b].largest_magnitude};
  const double* values_a = row(a);
  const double* values_b = row(b);
  const std::uint64_t* mask_a = mask(a);
  const std::uint64_t* mask_b = mask(b);
  std::uint64_t count = 0;
  std::uint64_t largest_a = 0;
  std::uint64_t largest_b = 0;
  for (std::size_t k = 0; k < width_; ++k) {
    const std::uint64_t shared = mask_a[k] & mask_b[k];
    count += shared & 1;
    largest_a = std::max(largest_a, masked_magnitude_bits(values_a[k], shared));
    largest_b = std::max(largest_b, masked_magnitude_bits(values_b[k], shared));
  }
  return {count, std::bit_cast<double>(largest_a), std::bit_cast<double>(largest_b)};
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

  const double* values_a = row(a);
  const double* values_b = row(b);
  const std::uint64_t* mask_a = mask(a);
  const std::uint64_t* mask_b = mask(b);
  // Plain sums in position order from -0.0, so a sum over no terms keeps its sign.
  double dot = -0.0;
  double norm_a = -0.0;
  double norm_b = -0.0;
  for (std::size_t k = 0; k < width_; ++k) {
    if ((mask_a[k] & mask_b[k]) == 0) continue;
    const double x = values_a[k] / scale;
    const double y = values_b[k] / scale;
    dot += x * y;
    norm_a += x * x;
    norm_b += y * y;
  }
  const double norm_product = norm_a * norm_b;
  if (!(norm_product > 0.0)) return std::nullopt;
  return std::clamp(dot / std::sqrt(norm_product), -1.0, 1.0);
}

}  // namespace tarvix::core
