// Gene profiles laid out for the pair loops: one row of plain doubles per profile (an undefined score
// stored as 0.0), a bit set of its defined positions and its positions by falling magnitude, so that
// whether a pair's cosine is defined is decided in a few word operations, without the cosine's
// divisions, and the cosine itself runs over contiguous memory.
// Thread-safety: immutable once built; any number of threads may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvix::core {

class PackedProfiles {
 public:
  // Every row must hold `width` entries and every defined entry must be finite (the caller checks).
  PackedProfiles(std::size_t width, std::span<const std::span<const std::optional<double>>> rows);

  std::size_t size() const { return defined_counts_.size(); }
  std::size_t width() const { return width_; }

  // Whether cosine(a, b, minimum_overlap) has a value; the same answer, without the cosine's arithmetic.
  bool cosine_defined(std::size_t a, std::size_t b, std::uint64_t minimum_overlap) const;
  // The cosine over the positions both rows define: absent with no shared position, fewer than
  // `minimum_overlap` of them, or a zero norm after scaling by the largest shared magnitude.
  std::optional<double> cosine(std::size_t a, std::size_t b, std::uint64_t minimum_overlap) const;

 private:
  struct SharedExtent {
    std::uint64_t count = 0;
    double largest_a = 0.0;  // largest |a| over the shared positions
    double largest_b = 0.0;
  };

  SharedExtent shared_extent(std::size_t a, std::size_t b) const;
  double largest_shared_magnitude(std::size_t row, std::size_t other) const;
  bool defines(std::size_t row, std::size_t position) const {
    return (defined_bits_[row * words_ + position / 64] >> (position % 64)) & 1;
  }

  std::size_t width_;
  std::size_t words_;  // 64-bit words of one row's defined-bit set
  std::vector<double> values_;
  std::vector<std::uint64_t> defined_bits_;
  // Per row, its defined positions from the largest magnitude down (a row of `width_` slots, of which
  // the row's defined count are used): the largest magnitude over the positions another row also
  // defines is then usually the first one looked at.
  std::vector<std::uint32_t> magnitude_order_;
  std::vector<std::uint32_t> defined_counts_;
};

}  // namespace tarvix::core
