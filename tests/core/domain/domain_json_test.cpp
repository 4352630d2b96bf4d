/*
 * Checks how keys, coordinates and diagnostics are written as JSON and read back, down to the
 * exact text of the errors. The helpers at the top run one reader or writer on a whole document
 * and reduce the result to strings or values that can be compared. Diagnostics have two output
 * forms: write_diagnostic streams the members in field order, while diagnostics_to_json_value
 * builds a generic value with its keys sorted.
 */
#include "core/domain/domain_json.hpp"

#include <gtest/gtest.h>

namespace tarvix::core {
namespace domain_json_test {
namespace {

// Replaces the reader's error by its text, so that a test can compare the message together with
// its line and column. T is deduced from the reader function passed in.
template <typename T>
std::expected<T, std::string> read_text(std::string_view text, platform::JsonResult<T> (*read)(platform::ValueSource&)) {
  auto value = platform::read_json_text(text, read);
  if (!value) return std::unexpected(value.error().text());
  return *value;
}

template <typename T>
std::string written(void (*write)(platform::JsonWriter&, const T&), const T& value) {
  platform::JsonWriter writer;
  write(writer, value);
  return writer.take_document();
}

// Diagnostics need their own helper because write_diagnostic can fail, while the writers passed to
// written return nothing.
std::string written_diagnostic(const Diagnostic& diagnostic) {
  platform::JsonWriter writer;
  EXPECT_TRUE(write_diagnostic(writer, diagnostic).has_value());
  return writer.take_document();
}

const PlateKey kKey{ConditionId{"c1"}, std::nullopt, SourcePlateId{"p1"}, BatchId{"b1"}, ReplicateId{"r1"}};

// Object members may come in any order, an absent detail equals null, and the unknown member note
// is skipped with everything nested in it. The array form has no names, so null has to hold the
// place of detail. Whichever form was read, the output is the object in field order.
TEST(PlateKeyJson, ReadsBothFormsAndWritesDetailAsNull) {
  const char* forms[] = {
      R"({"condition":"c1","source_plate":"p1","batch":"b1","replicate":"r1"})",
      R"({"replicate":"r1","detail":null,"batch":"b1","note":[1,{"x":2}],"source_plate":"p1","condition":"c1"})",
      R"(["c1",null,"p1","b1","r1"])",
  };
  for (const char* text : forms) {
    const auto key = read_text(text, read_plate_key);
    ASSERT_TRUE(key.has_value()) << text << ": " << key.error();
    EXPECT_EQ(*key, kKey) << text;
    EXPECT_EQ(written(write_plate_key, *key),
              R"({"condition":"c1","detail":null,"source_plate":"p1","batch":"b1","replicate":"r1"})");
  }
  // An empty detail must come back as an empty string and not as null, since the two make
  // different keys.
  PlateKey with_empty_detail = kKey;
  with_empty_detail.detail = "";
  EXPECT_EQ(read_text(written(write_plate_key, with_empty_detail), read_plate_key).value(), with_empty_detail);
}

// The column tells where the fault was noticed. A missing field is known only at the closing
// brace, column 51 in the second case, while a repeated one is refused as soon as its name has
// been read, column 29 in the third.
TEST(PlateKeyJson, RefusesMalformedKeys) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"(["c1",null,"p1"])", "invalid length 3, expected struct PlateKey with 5 elements at line 1 column 16"},
      {R"({"condition":"c1","source_plate":"p1","batch":"b1"})", "missing field `replicate` at line 1 column 51"},
      {R"({"condition":"c1","condition":"c2"})", "duplicate field `condition` at line 1 column 29"},
      {R"("c1")", "invalid type: string \"c1\", expected struct PlateKey at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.text, read_plate_key).error(), c.message) << c.text;
}

TEST(SmallKeysJson, RoundTripInFieldOrder) {
  const ConditionBatchKey condition{ConditionId{"c1"}, std::string("d1"), BatchId{"b1"}};
  EXPECT_EQ(written(write_condition_batch_key, condition), R"({"condition":"c1","detail":"d1","batch":"b1"})");
  EXPECT_EQ(read_text(written(write_condition_batch_key, condition), read_condition_batch_key).value(), condition);
  const TreatmentKey treatment{"c1", std::nullopt};
  EXPECT_EQ(written(write_treatment_key, treatment), R"({"condition":"c1","detail":null})");
  EXPECT_EQ(read_text(R"(["c1",null])", read_treatment_key).value(), treatment);
  EXPECT_EQ(written(write_coordinate, Coordinate{3, 24}), R"({"row":3,"column":24})");
  EXPECT_EQ(read_text("[3,24]", read_coordinate).value(), (Coordinate{3, 24}));
  // 70000 is above 65535, the largest u16, and is refused instead of being wrapped. Column 12 is
  // its last digit.
  EXPECT_EQ(read_text(R"({"row":70000,"column":1})", read_coordinate).error(),
            "invalid value: integer `70000`, expected u16 at line 1 column 12");
  EXPECT_EQ(read_text("[1]", read_coordinate).error(),
            "invalid length 1, expected struct Coordinate with 2 elements at line 1 column 3");
  EXPECT_EQ(written(write_plate_dimensions, PlateDimensions{16, 24}), R"({"rows":16,"columns":24})");
}

TEST(DiagnosticJson, WritesOnlyPresentOptionalFieldsInOrder) {
  // Absent path, plate and coordinate are left out altogether, unlike the detail of a plate key,
  // which is written as null.
  EXPECT_EQ(written_diagnostic(new_warning_diagnostic(DiagnosticCode::SCORE_IQR_ZERO, "S-score IQR is zero or undefined")),
            R"({"code":"SCORE_IQR_ZERO","severity":"warning","message":"S-score IQR is zero or undefined"})");
  Diagnostic full{DiagnosticCode::DUPLICATE_COORDINATE, DiagnosticSeverity::error, "twice", std::string("/d/p.txt"), kKey,
                  Coordinate{1, 2}};
  Diagnostic with_plate = full;
  with_plate.path.reset();
  with_plate.coordinate.reset();
  EXPECT_EQ(written_diagnostic(with_plate),
            R"({"code":"DUPLICATE_COORDINATE","severity":"error","message":"twice","plate":{"condition":"c1",)"
            R"("detail":null,"source_plate":"p1","batch":"b1","replicate":"r1"}})");
  EXPECT_EQ(read_text(written_diagnostic(full), read_diagnostic).value(), full);
  // In the array form the three optional fields cannot be left out, so nulls fill their places.
  EXPECT_EQ(read_text(R"(["INSUFFICIENT_DATA","info","m",null,null,null])", read_diagnostic).value(),
            (Diagnostic{DiagnosticCode::INSUFFICIENT_DATA, DiagnosticSeverity::info, "m", {}, {}, {}}));
}

TEST(DiagnosticJson, RefusesUnknownNamesAndInvalidPaths) {
  EXPECT_EQ(read_text(R"({"code":"IGNORED_FILE","severity":"warn","message":"m"})", read_diagnostic).error(),
            "unknown variant `warn`, expected one of `info`, `warning`, `error` at line 1 column 40");
  // rfind with position 0 matches only at the start, so this compares a prefix and leaves the rest
  // of the long list of names unchecked.
  EXPECT_EQ(read_text(R"({"code":"ignored_file","severity":"info","message":"m"})", read_diagnostic)
                .error()
                .rfind("unknown variant `ignored_file`, expected one of `IGNORED_FILE`, `MALFORMED_FILE`, ", 0),
            0u);
  Diagnostic bad_path = new_warning_diagnostic(DiagnosticCode::IGNORED_FILE, "m");
  // The byte 0xFF never occurs in valid UTF-8. Such a path makes the write fail; it is not
  // replaced or dropped.
  bad_path.path = std::string("a\xFF");
  platform::JsonWriter writer;
  EXPECT_EQ(write_diagnostic(writer, bad_path).error().message(),
            "serialization error: path contains invalid UTF-8 characters");
}

TEST(DiagnosticJson, GenericValuesHoldTheirKeysInByteOrder) {
  const std::vector<Diagnostic> diagnostics = {
      {DiagnosticCode::DUPLICATE_COORDINATE, DiagnosticSeverity::error, "twice", std::string("plates/a.tsv"), kKey,
       Coordinate{3, 12}},
      {DiagnosticCode::IGNORED_FILE, DiagnosticSeverity::info, "skipped", {}, {}, {}},
  };
  const auto value = diagnostics_to_json_value(diagnostics);
  ASSERT_TRUE(value.has_value());
  // Sorting applies at each level: coordinate moves ahead of message, and inside it column comes
  // before row, although the fields are stored as row, column.
  const std::string expected =
      R"([{"code":"DUPLICATE_COORDINATE","coordinate":{"column":12,"row":3},"message":"twice",)"
      R"("path":"plates/a.tsv","plate":{"batch":"b1","condition":"c1","detail":null,"replicate":"r1",)"
      R"("source_plate":"p1"},"severity":"error"},{"code":"IGNORED_FILE","message":"skipped","severity":"info"}])";
  // Built in key order already: writing the members as stored gives the sorted text.
  EXPECT_EQ(platform::json_value_text(*value, {}, platform::JsonKeyOrder::stored), expected);
  EXPECT_EQ(platform::json_value_text(*value, {}, platform::JsonKeyOrder::sorted), expected);

  // One bad path fails the whole list, even though the first diagnostic is fine. The literal is
  // split after \xff because a following b would be read as another hex digit.
  const std::vector<Diagnostic> bad = {
      {DiagnosticCode::IGNORED_FILE, DiagnosticSeverity::info, "fine", {}, {}, {}},
      {DiagnosticCode::MALFORMED_FILE, DiagnosticSeverity::warning, "m", std::string("a\xff" "b"), {}, {}},
  };
  EXPECT_EQ(diagnostics_to_json_value(bad).error().message(),
            "serialization error: path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace domain_json_test
}  // namespace tarvix::core
