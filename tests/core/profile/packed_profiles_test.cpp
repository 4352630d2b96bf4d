#include "core/profile/packed_profiles.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/chacha.hpp"

namespace tarvix::core {
namespace packed_profiles_test {
namespace {

using Values = std::vector<std::optional<double>>;

// The definedness test skips the cosine's arithmetic; it must agree with it everywhere, above all where
// scaled squares underflow. Rows mix undefined cells, zeros, and magnitudes from subnormal to huge; the
// wide rows span two words of defined bits and leave few shared positions.
TEST(PackedProfiles, DefinednessAgreesWithTheCosine) {
  const std::array<double, 12> magnitudes = {0.0,    5e-324, 1e-310, 1e-200, 1e-160, 1e-150,
                                             1e-10, 0.5,    1.0,    3.0,    1e150,  1e300};
  const struct {
    std::size_t width;
    std::uint64_t undefined_in_16;
  } shapes[] = {{4, 4}, {70, 14}};
  auto generator = platform::ChaCha20::from_seed(7);
  for (const auto& shape : shapes) {
    constexpr std::size_t kRows = 300;
    std::vector<Values> rows;
    for (std::size_t r = 0; r < kRows; ++r) {
      Values row;
      for (std::size_t k = 0; k < shape.width; ++k) {
        if (generator.uniform_index(16) < shape.undefined_in_16) {
          row.emplace_back(std::nullopt);
          continue;
        }
        const double magnitude = magnitudes[generator.uniform_index(magnitudes.size())];
        row.emplace_back(generator.uniform_index(2) == 0 ? magnitude : -magnitude);
      }
      rows.push_back(std::move(row));
    }
    std::vector<std::span<const std::optional<double>>> spans(rows.begin(), rows.end());
    const PackedProfiles packed(shape.width, spans);

    std::size_t defined = 0;
    std::size_t undefined = 0;
    for (std::size_t a = 0; a < kRows; ++a)
      for (std::size_t b = a + 1; b < kRows; ++b)
        for (std::uint64_t overlap : {0u, 2u}) {
          const auto cosine = packed.cosine(a, b, overlap);
          ASSERT_EQ(packed.cosine_defined(a, b, overlap), cosine.has_value())
              << shape.width << ": " << a << " " << b << " " << overlap;
          (cosine ? defined : undefined) += 1;
          if (cosine) {
            ASSERT_LE(std::fabs(*cosine), 1.0);
          }
        }
    // Both outcomes occur often enough for the comparison to mean something.
    EXPECT_GT(defined, 10000u) << shape.width;
    EXPECT_GT(undefined, 10000u) << shape.width;
  }
}

}  // namespace
}  // namespace packed_profiles_test
}  // namespace tarvix::core
