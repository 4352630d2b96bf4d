// Gene profiles laid out for the pair loops: one row of plain doubles per profile (an undefined score
// stored as 0.0) with a defined-mask per cell and per-row summaries, so that whether a pair's cosine is
// defined is decided without dividing, and the cosine itself runs over contiguous memory.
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

  std::size_t size() const { return row_summaries_.size(); }
  std::size_t width() const { return width_; }

  // Whether cosine(a, b, minimum_overlap) has a value; the same answer, without the cosine's arithmetic.
  bool cosine_defined(std::size_t a, std::size_t b, std::uint64_t minimum_overlap) const;
  // The cosine over the positions both rows define: absent with no shared position, fewer than
  // `minimum_overlap` of them, or a zero norm after scaling by the largest shared magnitude.
  std::optional<double> cosine(std::size_t a, std::size_t b, std::uint64_t minimum_overlap) const;

 private:
  struct RowSummary {
    bool all_defined = false;
    double largest_magnitude = 0.0;
  };
  struct SharedExtent {
    std::uint64_t count = 0;
    double largest_a = 0.0;  // largest |a| over the shared positions
    double largest_b = 0.0;
  };

  SharedExtent shared_extent(std::size_t a, std::size_t b) const;
  const double* row(std::size_t index) const { return values_.data() + index * width_; }
  const std::uint64_t* mask(std::size_t index) const { return defined_masks_.data() + index * width_; }

  std::size_t width_;
  std::vector<double> values_;
  // All ones where the score is defined, zero where it is not.
  std::vector<std::uint64_t> defined_masks_;
  std::vector<RowSummary> row_summaries_;
};

}  // namespace tarvix::core
