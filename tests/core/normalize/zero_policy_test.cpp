/*
 * Checks how apply_zero_policy decides which zeros in a set of replicate plates count as missing.
 * Plates are grouped by key, and within a group a zero is masked when another plate holds a
 * non-zero value at the same row and column. The input plates are left as they are: the outcome
 * has one mask per plate, in input order, and one warning per masked well. The tests build plates
 * of ones with a chosen value in a few wells, so a mask index or a warning points to a known well.
 */
#include "core/normalize/zero_policy.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/normalize/plate_builder.hpp"

namespace tarvix::core {
namespace zero_policy_test {
namespace {

using testing::build_plate;
using testing::plate_key;

constexpr const char* kReclassified = "zero was reclassified as missing because another replicate is non-zero";

// An 8 x 12 plate holding 1 everywhere except `value` at (row, column).
Plate plate_with(PlateKey key, std::optional<double> value, int row = 1, int column = 1) {
  // Captures by value, so the callback keeps its own copies of the value and its coordinates.
  return build_plate(std::move(key), 8, 12, [=](int r, int c) -> std::optional<double> {
    return r == row && c == column ? value : std::optional<double>(1.0);
  });
}

// Builds the complete expected warning; comparing whole diagnostics checks the severity, text, key
// and coordinate together.
Diagnostic reclassified(PlateKey key, std::uint16_t row, std::uint16_t column) {
  return Diagnostic{DiagnosticCode::MIXED_ZERO_MISSING, DiagnosticSeverity::warning, kReclassified, std::nullopt,
                    std::move(key), Coordinate{row, column}};
}

// An empty mask and one full of false both give an empty list, so tests that care about the
// difference check the size or the mask itself.
std::vector<std::size_t> masked_indices(const std::vector<bool>& mask) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) indices.push_back(i);
  return indices;
}

// Negative zero counts as zero, and a missing value is no evidence of a non-zero one: 0, 0,
// missing changes nothing, while 0, missing, 7 masks the first. A zero without replicates stays.
TEST(ZeroPolicy, ReclassifiesZerosOnlyWhereAnotherReplicateIsNonZero) {
  const auto key = [](const char* batch, const char* replicate) { return plate_key("c", "p1", batch, replicate); };
  const struct {
    std::vector<std::optional<double>> replicates;  // the value at (1, 1) of each replicate in turn
    std::vector<std::size_t> reclassified;          // replicates whose zero becomes missing
  } cases[] = {
      {{0.0, 5.0}, {0}},
      {{-0.0, 5.0}, {0}},
      {{0.0, 0.0, std::nullopt}, {}},
      {{0.0, 0.0, 7.0}, {0, 1}},
      {{7.0, 0.0, 0.0}, {1, 2}},
      {{0.0, std::nullopt, 7.0}, {0}},
      {{std::nullopt, 7.0}, {}},
      {{0.0}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Plate> plates;
    // Different batches share a replicate group.
    for (std::size_t i = 0; i < c.replicates.size(); ++i)
      plates.push_back(plate_with(key(i % 2 ? "b2" : "b1", std::to_string(i).c_str()), c.replicates[i]));

    const ZeroPolicyOutcome outcome = apply_zero_policy(plates, ZeroPolicy::mixed_replicate_zeros_are_missing);
    std::vector<Diagnostic> expected;
    for (std::size_t i = 0; i < plates.size(); ++i) {
      const bool reclassified_here =
          std::find(c.reclassified.begin(), c.reclassified.end(), i) != c.reclassified.end();
      EXPECT_EQ(masked_indices(outcome.masks[i]), reclassified_here ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
      // The mask covers all 8 * 12 wells even when nothing was reclassified.
      EXPECT_EQ(outcome.masks[i].size(), 96u);
      if (reclassified_here) expected.push_back(reclassified(plates[i].key, 1, 1));
    }
    EXPECT_EQ(outcome.diagnostics, expected) << c.replicates.size();

    const ZeroPolicyOutcome kept = apply_zero_policy(plates, ZeroPolicy::keep);
    // Under keep, each plate gets an empty mask, not one filled with false.
    EXPECT_EQ(kept.masks, std::vector<std::vector<bool>>(plates.size()));
    EXPECT_TRUE(kept.diagnostics.empty());
  }
}

// Group b comes first in the input but is reported last, while the masks stay at the input
// positions. The other plates hold 1 in the wells where plates 2 and 6 have their zeros, so mixing
// groups would mask these as well.
TEST(ZeroPolicy, VisitsGroupsInKeyOrderAndNeverMixesGroups) {
  PlateKey with_detail = plate_key("a");
  with_detail.detail = "";
  const std::vector<Plate> plates = {
      plate_with(plate_key("b", "p1", "b1", "r1"), 0.0, 2, 3),
      plate_with(plate_key("b", "p1", "b1", "r2"), 4.0, 2, 3),
      plate_with(with_detail, 0.0),
      plate_with(plate_key("a", "p1", "b1", "r2"), 3.0),
      plate_with(plate_key("a", "p1", "b1", "r1"), 0.0),
      plate_with(plate_key("a", "p2", "b1", "r1"), 9.0, 2, 3),  // another source plate: another group
      plate_with(plate_key("c", "p1", "b1", "r1"), 0.0, 2, 3),
  };
  const ZeroPolicyOutcome outcome = apply_zero_policy(plates, ZeroPolicy::mixed_replicate_zeros_are_missing);
  // (a, no detail, p1) before (a, "", p1), whose single plate keeps its zero; then group b.
  EXPECT_EQ(outcome.diagnostics, (std::vector<Diagnostic>{reclassified(plates[4].key, 1, 1),
                                                          reclassified(plates[0].key, 2, 3)}));
  // The well (2, 3) has index 1 * 12 + 2 = 14.
  EXPECT_EQ(masked_indices(outcome.masks[0]), std::vector<std::size_t>{14});
  EXPECT_EQ(masked_indices(outcome.masks[4]), std::vector<std::size_t>{0});
  for (const std::size_t untouched : {1, 2, 3, 5, 6}) EXPECT_TRUE(masked_indices(outcome.masks[untouched]).empty());
}

TEST(ZeroPolicy, MatchesReplicatesOfDifferentSizesByRowAndColumn) {
  // Index 12 is (2, 1) on the 8 x 12 plate but (1, 13) on the 16 x 24 plate.
  const auto large = [](std::optional<double> at_1_13, std::optional<double> at_2_1) {
    return build_plate(plate_key("c", "p1", "b1", "r2"), 16, 24, [=](int r, int c) -> std::optional<double> {
      if (r == 1 && c == 13) return at_1_13;
      if (r == 2 && c == 1) return at_2_1;
      return 1.0;
    });
  };
  const Plate small = plate_with(plate_key("c", "p1", "b1", "r1"), 0.0, 2, 1);

  // Both plates hold 0 at (2, 1), so nothing changes. Matching by index would pair the small
  // plate's zero with the 5 at (1, 13) and mask it.
  const std::vector<Plate> other_well = {small, large(5.0, 0.0)};
  const ZeroPolicyOutcome kept = apply_zero_policy(other_well, ZeroPolicy::mixed_replicate_zeros_are_missing);
  EXPECT_TRUE(kept.diagnostics.empty());

  // Now (2, 1) is 0 against 5, so the small plate's zero is masked. The large plate's zero at (1,
  // 13) has no counterpart among 12 columns and stays.
  const std::vector<Plate> same_well = {small, large(0.0, 5.0)};
  const ZeroPolicyOutcome changed = apply_zero_policy(same_well, ZeroPolicy::mixed_replicate_zeros_are_missing);
  EXPECT_EQ(changed.diagnostics, std::vector<Diagnostic>{reclassified(small.key, 2, 1)});
  EXPECT_EQ(masked_indices(changed.masks[0]), std::vector<std::size_t>{12});
  EXPECT_TRUE(masked_indices(changed.masks[1]).empty());
  // Mask sizes follow their own plate: 16 * 24 = 384.
  EXPECT_EQ(changed.masks[1].size(), 384u);
}


}  // namespace
}  // namespace zero_policy_test
}  // namespace tarvix::core
