/*
 * Checks how treatments are labelled and ordered for the Quorvane exports. A label is made from
 * condition and detail, and two different treatments can yield the same text, so the tests cover
 * both the registry that takes labels one at a time and the function that labels a whole profile
 * set. The rest covers the order of score columns: source plates compare as numbers when they are
 * all plain unsigned integers and as text otherwise.
 */
#include "project/export/treatment_labels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/project/export/export_project.hpp"

namespace tarvix::project {
namespace treatment_labels_test {
namespace {

using std::nullopt;

using testing_support::set_of;

TEST(TreatmentLabel, IsTheConditionOrTheConditionABlankAndTheDetail) {
  EXPECT_EQ(treatment_label("Amp", nullopt), "Amp");
  EXPECT_EQ(treatment_label("Amp", "2ug"), "Amp 2ug");
  // An empty detail is not a missing one: the blank is still added, so "A" with "" and "A" alone
  // stay distinct labels.
  EXPECT_EQ(treatment_label("A", ""), "A ");
  // Nothing is trimmed or quoted; the two blanks in a row are the separator and the detail's own
  // first blank.
  EXPECT_EQ(treatment_label(" a,\"b", " c "), " a,\"b  c ");
}

TEST(TreatmentLabelRegistry, SharesALabelWithinOneTreatmentAndRefusesASecondTreatment) {
  TreatmentLabelRegistry registry;
  ASSERT_TRUE(registry.register_label("A B", "A B", nullopt));
  EXPECT_TRUE(registry.register_label("A B", "A B", nullopt));  // another plate of the same treatment
  ASSERT_TRUE(registry.register_label("A ", "A", ""));
  EXPECT_TRUE(registry.register_label("A", "A", nullopt));       // "A" differs from "A "

  // Condition "A" with detail "B" spells the same label as the condition "A B" registered above,
  // but is another treatment.
  const auto merged = registry.register_label("A B", "A", "B");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind(), ErrorKind::Metadata);
  EXPECT_EQ(merged.error().message(), "metadata error: Quorvane treatment label collision: A B");
  // The refusal leaves the first treatment in place.
  EXPECT_TRUE(registry.register_label("A B", "A B", nullopt));
}

TEST(LegacyTreatmentLabels, AreDistinctLabelsInColumnOrder) {
  const auto labels = legacy_treatment_labels(set_of({{"Cip", nullopt}, {"Amp", "2ug"}, {"A", ""}}));
  ASSERT_TRUE(labels) << labels.error().message();
  EXPECT_EQ(*labels, (std::vector<std::string>{"Cip", "Amp 2ug", "A "}));
  EXPECT_EQ(legacy_treatment_labels({}), std::vector<std::string>{});

  // The second set repeats one treatment exactly. The registry accepts such a repeat, but here a
  // column stands for a treatment, so any two equal labels are refused.
  for (const auto& colliding : {set_of({{"A B", nullopt}, {"A", "B"}}), set_of({{"A", "x"}, {"A", "x"}})}) {
    const auto refused = legacy_treatment_labels(colliding);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "metadata error: Quorvane treatment labels collide");
  }
  core::ProfileSet gapped = set_of({{"A", nullopt}});
  // A sole column numbered 1 leaves index 0 without a column.
  gapped.columns[0].index = 1;
  EXPECT_EQ(legacy_treatment_labels(gapped).error().message(),
            "invalid configuration: profile columns must be contiguous and zero-based");
}

// The bound is on the value and not on the length: many leading zeros are accepted, while
// 18446744073709551616, one above the largest value, is refused. No sign but a single plus passes,
// not even in "-0", and blanks are not skipped.
TEST(PlainUnsignedInteger, AcceptsOnePlusAndDigitsUpToTheLargest64BitValue) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"00000000000000000000001", 1},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", nullopt},
      {"", nullopt},
      {"+", nullopt},
      {"-", nullopt},
      {"-0", nullopt},
      {"++1", nullopt},
      {" 1", nullopt},
      {"1 ", nullopt},
      {"1.5", nullopt},
      {"A", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_unsigned_integer(c.text), c.value) << c.text;
}

// Takes the columns by value, so the caller's order survives the sort, and returns plate and label
// joined by "|" so that one comparison checks both keys.
std::vector<std::string> sorted_plates(std::vector<LegacyScoreColumn> columns, bool numeric) {
  std::sort(columns.begin(), columns.end(),
            [numeric](const auto& a, const auto& b) { return compare_legacy_score_columns(numeric, a, b); });
  std::vector<std::string> order;
  for (const auto& column : columns) order.push_back(column.source_plate + "|" + column.label);
  return order;
}

TEST(LegacyScoreColumnOrder, IsNumericOnlyWhenEveryPlateIsAPlainInteger) {
  const std::vector<LegacyScoreColumn> integers = {{"10", "A"}, {"2", "A"}, {"1", "A"}};
  EXPECT_TRUE(source_plates_are_plain_integers(integers));
  EXPECT_TRUE(source_plates_are_plain_integers({}));
  EXPECT_EQ(sorted_plates(integers, true), (std::vector<std::string>{"1|A", "2|A", "10|A"}));
  // The same plates as text: "10" comes before "2" because the first characters differ.
  EXPECT_EQ(sorted_plates(integers, false), (std::vector<std::string>{"1|A", "10|A", "2|A"}));

  // Equal numbers by their texts; one plate by its labels, bytewise.
  EXPECT_EQ(sorted_plates({{"7", "amp"}, {"07", "B"}, {"+7", "x"}, {"7", "B 2"}, {"7", "Amp"}, {"7", "B"}}, true),
            (std::vector<std::string>{"+7|x", "07|B", "7|Amp", "7|B", "7|B 2", "7|amp"}));

  // One such plate among three integers is enough to turn the whole set to text order.
  for (const char* odd : {"A", "-1", "1.5", " 1", "+"}) {
    std::vector<LegacyScoreColumn> mixed = integers;
    mixed.push_back({odd, "A"});
    EXPECT_FALSE(source_plates_are_plain_integers(mixed)) << odd;
  }
}

}  // namespace
}  // namespace treatment_labels_test
}  // namespace tarvix::project
