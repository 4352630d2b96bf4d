/*
 * Pins the order, equality and text form of plate keys and their smaller relatives. One table of
 * text pairs is run through the plain text comparison and then through each text field of a plate
 * key, so the fields cannot drift apart in how they compare. Further tests fix which field decides
 * first, where an absent detail sorts, and that sorting and ordered sets agree. The last ones
 * cover rendering and the lookup of field names.
 */
#include "core/domain/plate_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace tarvix::core {
namespace plate_key_test {
namespace {

// Detail is optional because an absent detail and an empty one are different keys; pass
// std::nullopt for the first and "" for the second.
PlateKey key(std::string condition, std::optional<std::string> detail, std::string source_plate, std::string batch,
             std::string replicate) {
  return PlateKey{ConditionId{std::move(condition)}, std::move(detail), SourcePlateId{std::move(source_plate)},
                  BatchId{std::move(batch)}, ReplicateId{std::move(replicate)}};
}

// Sets field `field` (in plate_key_field_names order) of a base key to `text`.
PlateKey key_with_field(std::size_t field, const std::string& text) {
  // Two keys built for the same field agree in the other four, so a comparison between them
  // depends on that field alone. An index of 4 or more lands in the replicate.
  PlateKey k = key("c", "d", "p", "b", "r");
  switch (field) {
    case 0: k.condition.text = text; break;
    case 1: k.detail = text; break;
    case 2: k.source_plate.text = text; break;
    case 3: k.batch.text = text; break;
    default: k.replicate.text = text;
  }
  return k;
}

// Each pair is also compared the other way round, so a row states only how a relates to b. The
// accented letter starts with byte 0xC3, which is 195 unsigned and sorts after z at 122; read as a
// signed char it would be -61 and sort first.
const struct TextCase {
  const char* a;
  const char* b;
  std::strong_ordering order;
} text_cases[] = {
    {"a", "ab", std::strong_ordering::less},          // a proper prefix first
    {"B", "a", std::strong_ordering::less},           // upper case before lower case
    {"10", "9", std::strong_ordering::less},          // digits are characters, not numbers
    {"A1", "A10", std::strong_ordering::less},
    {"A10", "A2", std::strong_ordering::less},
    {"\xC3\xA9", "z", std::strong_ordering::greater},  // é by its UTF-8 bytes
    {"", "a", std::strong_ordering::less},
    {"same", "same", std::strong_ordering::equal},
};

TEST(PlateKeyOrder, EveryTextFieldComparesByUnsignedBytes) {
  for (const auto& c : text_cases) {
    EXPECT_EQ(compare_text(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Comparing 0 with an ordering mirrors it: less becomes greater and equal stays equal.
    EXPECT_EQ(compare_text(c.b, c.a), 0 <=> c.order) << c.b << " vs " << c.a;
    for (std::size_t field = 0; field < plate_key_field_names.size(); ++field) {
      const PlateKey a = key_with_field(field, c.a), b = key_with_field(field, c.b);
      const auto where = ::testing::Message() << plate_key_field_names[field] << ": " << c.a << " vs " << c.b;
      // The three-way result, the less-than function in both directions and equality must tell the
      // same story, or sorting and lookup would disagree about which keys are the same.
      EXPECT_EQ(compare_plate_keys(a, b), c.order) << where;
      EXPECT_EQ(plate_key_less(a, b), c.order < 0) << where;
      EXPECT_EQ(plate_key_less(b, a), c.order > 0) << where;
      EXPECT_EQ(a == b, c.order == 0) << where;
    }
    const ConditionBatchKey ca{ConditionId{c.a}, std::nullopt, BatchId{"b"}}, cb{ConditionId{c.b}, std::nullopt, BatchId{"b"}};
    EXPECT_EQ(ca <=> cb, c.order) << c.a;
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ((TreatmentKey{"c", c.a} <=> TreatmentKey{"c", c.b}), c.order) << c.a;
    EXPECT_EQ((MappedPositionKey{"c", std::nullopt, c.a, {1, 1}} <=> MappedPositionKey{"c", std::nullopt, c.b, {1, 1}}),
              c.order)
        << c.a;
  }
}

// The order is absent, then "", then "a". Treating absent as "" would merge two distinct keys in a
// set or map.
TEST(PlateKeyOrder, AbsentDetailSortsBeforeAnyPresentOne) {
  const std::optional<std::string> absent, empty = std::string(), some = std::string("a");
  EXPECT_EQ(compare_detail(absent, absent), std::strong_ordering::equal);
  EXPECT_EQ(compare_detail(absent, empty), std::strong_ordering::less);
  EXPECT_EQ(compare_detail(empty, some), std::strong_ordering::less);
  EXPECT_EQ(compare_detail(some, absent), std::strong_ordering::greater);

  EXPECT_LT(key("c", absent, "p", "b", "r"), key("c", empty, "p", "b", "r"));
  EXPECT_NE(key("c", absent, "p", "b", "r"), key("c", empty, "p", "b", "r"));
  EXPECT_EQ(key("c", absent, "p", "b", "r"), key("c", absent, "p", "b", "r"));
  EXPECT_LT((ConditionBatchKey{ConditionId{"c"}, absent, BatchId{"b"}}), (ConditionBatchKey{ConditionId{"c"}, empty, BatchId{"b"}}));
  EXPECT_NE((TreatmentKey{"c", absent}), (TreatmentKey{"c", empty}));
  EXPECT_LT((TreatmentKey{"c", absent}), (TreatmentKey{"c", empty}));
  // The coordinates point the other way, {9, 9} against {1, 1}, so the result holds only if the
  // detail is compared before the position.
  EXPECT_LT((MappedPositionKey{"c", absent, "p", {9, 9}}), (MappedPositionKey{"c", empty, "p", {1, 1}}));
}

// In the unequal rows the fields after the deciding one mostly argue for the opposite result. In
// the third row p2 against p1 gives greater, although batch and replicate, a against z, would both
// give less.
TEST(PlateKeyOrder, TheFirstDifferingFieldDecides) {
  const struct {
    PlateKey a;
    PlateKey b;
    std::strong_ordering order;
  } cases[] = {
      {key("a", "z", "z", "z", "z"), key("b", std::nullopt, "a", "a", "a"), std::strong_ordering::less},
      {key("c", std::nullopt, "z", "z", "z"), key("c", "", "a", "a", "a"), std::strong_ordering::less},
      {key("c", "d", "p2", "a", "a"), key("c", "d", "p1", "z", "z"), std::strong_ordering::greater},
      {key("c", "d", "p", "b1", "z"), key("c", "d", "p", "b2", "a"), std::strong_ordering::less},
      {key("c", "d", "p", "b", "r2"), key("c", "d", "p", "b", "r1"), std::strong_ordering::greater},
      {key("c", "d", "p", "b", "r"), key("c", "d", "p", "b", "r"), std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a <=> c.b, c.order) << debug_text(c.a);
    EXPECT_EQ(c.b <=> c.a, 0 <=> c.order) << debug_text(c.a);
  }

  const ConditionBatchKey late_batch{ConditionId{"a"}, "z", BatchId{"z"}}, early_condition{ConditionId{"b"}, std::nullopt, BatchId{"a"}};
  EXPECT_LT(late_batch, early_condition);
  EXPECT_LT((TreatmentKey{"a", "z"}), (TreatmentKey{"b", std::nullopt}));
}

TEST(PlateKeyOrder, OrderedContainersFollowTheKeyOrder) {
  // Combines the rules: "B" before "a" by byte value, replicate "10" before "9" as text, then
  // detail absent, empty and "x".
  const std::vector<PlateKey> sorted = {
      key("B", std::nullopt, "p", "b", "r"), key("a", std::nullopt, "p", "b", "10"), key("a", std::nullopt, "p", "b", "9"),
      key("a", "", "p", "b", "1"),           key("a", "x", "p", "b", "1"),
  };
  std::vector<PlateKey> shuffled = {sorted[3], sorted[0], sorted[4], sorted[2], sorted[1]};
  std::sort(shuffled.begin(), shuffled.end(), plate_key_less);
  EXPECT_EQ(shuffled, sorted);
  // The set is filled backwards and orders by the key's own operator, whereas the sort above uses
  // plate_key_less; both must give the same sequence. The four-iterator std::equal also fails if
  // the set dropped a key as a duplicate.
  const std::set<PlateKey> as_set(sorted.rbegin(), sorted.rend());
  EXPECT_TRUE(std::equal(as_set.begin(), as_set.end(), sorted.begin(), sorted.end()));
}

// Unlike the text fields, column 9 comes before 10 here. Row 65535 must stay above 255; held in a
// signed 16-bit number it would turn into -1 and sort first.
TEST(CoordinateOrder, RowThenColumnAsNumbers) {
  EXPECT_LT((Coordinate{1, 24}), (Coordinate{2, 1}));
  EXPECT_LT((Coordinate{2, 1}), (Coordinate{2, 2}));
  EXPECT_LT((Coordinate{2, 9}), (Coordinate{2, 10}));
  EXPECT_LT((Coordinate{255, 1}), (Coordinate{65535, 1}));
  EXPECT_EQ((Coordinate{3, 4}), (Coordinate{3, 4}));
  // Within one treatment and source plate the coordinate decides.
  EXPECT_LT((MappedPositionKey{"c", std::nullopt, "p", {1, 24}}), (MappedPositionKey{"c", std::nullopt, "p", {2, 1}}));
  // The source plate outranks the position, so p1 at {9, 9} still precedes p2 at {1, 1}.
  EXPECT_LT((MappedPositionKey{"c", std::nullopt, "p1", {9, 9}}), (MappedPositionKey{"c", std::nullopt, "p2", {1, 1}}));
}

TEST(PlateKeyText, RendersOnOneLineWithQuotedEscapedTexts) {
  EXPECT_EQ(debug_plate_key(key("c1", std::nullopt, "p1", "b1", "r1")),
            R"(PlateKey { condition: ConditionId("c1"), detail: None, source_plate: SourcePlateId("p1"), )"
            R"(batch: BatchId("b1"), replicate: ReplicateId("r1") })");
  EXPECT_EQ(debug_text(key("say \"x\"", "a\tb", "p\xC3\xA9", "b", "e\xCC\x81")),
            R"(PlateKey { condition: ConditionId("say \"x\""), detail: Some("a\tb"), )"
            "source_plate: SourcePlateId(\"p\xC3\xA9\"), "
            R"(batch: BatchId("b"), replicate: ReplicateId("e\u{301}") })");
  EXPECT_EQ(debug_text(ConditionBatchKey{ConditionId{"c1"}, "d1", BatchId{"b1"}}),
            R"(ConditionBatchKey { condition: ConditionId("c1"), detail: Some("d1"), batch: BatchId("b1") })");
  EXPECT_EQ(debug_text(ConditionId{"c1"}), R"(ConditionId("c1"))");
  EXPECT_EQ(debug_text(ReplicateId{""}), R"(ReplicateId(""))");
}

// Indexes 0 to 4 follow the field order, and 5, one past the last, means no match. Case, a
// trailing space, a plural or a hyphen is enough to miss.
TEST(PlateKeyFields, IdentifiesKeyTextsExactly) {
  const struct {
    const char* text;
    std::size_t field;
  } cases[] = {
      {"condition", 0}, {"detail", 1},  {"source_plate", 2}, {"batch", 3},       {"replicate", 4},
      {"Condition", 5}, {"detail ", 5}, {"", 5},             {"conditions", 5}, {"source-plate", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(identify_plate_key_field(c.text), c.field) << c.text;
}

}  // namespace
}  // namespace plate_key_test
}  // namespace tarvix::core
