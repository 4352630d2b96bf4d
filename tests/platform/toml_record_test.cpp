/*
 * Reads TOML text into small records declared here and checks both the values and the failure
 * reports. read_text parses the text into a document, then read_toml_record drives read_sample
 * over it, which calls one reader per field and descends into read_window and read_mode for nested
 * values. A failure at either stage comes back as the same Result, so the tests compare finished
 * reports that name the line and column of the bad value.
 */
#include "platform/toml_record.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace tarvix::platform {
namespace toml_record_test {
namespace {

// The enumerators' values serve as indexes into the names in read_mode, so both lists must keep
// the same order.
enum class Mode : std::uint8_t { fast, careful };

struct Window {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
};

// The initial values are what a Sample keeps for keys missing from the text, as its fields are
// declared defaulted.
struct Sample {
  std::string name = "default";
  Mode mode = Mode::fast;
  std::uint64_t count = 7;
  double alpha = 0.05;
  std::optional<Window> window;
  std::vector<std::string> tags;
};

JsonResult<Mode> read_mode(ValueSource& source) {
  // read_unit_enum yields the position of the matched name, which the cast turns into the
  // enumerator: "careful" stands at 1, the value of Mode::careful.
  static constexpr std::array<std::string_view, 2> names = {"fast", "careful"};
  return static_cast<Mode>(TARVIX_TRY(read_unit_enum(source, names)));
}

JsonResult<Window> read_window(ValueSource& source) {
  // Neither field is defaulted, so a table without one of them is refused. The order of the calls
  // is also the order of the sequence form: [16, 24] sets rows to 16 and columns to 24.
  static const auto fields = RecordFields<Window>(struct_expecting("Window"))
                                 .field("rows", &Window::rows, read_u16)
                                 .field("columns", &Window::columns, read_u16);
  return fields.read(source);
}

JsonResult<Sample> read_sample(ValueSource& source) {
  constexpr auto defaulted = FieldPresence::defaulted;
  static const auto fields = RecordFields<Sample>(struct_expecting("Sample"))
                                 .field("name", &Sample::name, read_string, defaulted)
                                 .field("mode", &Sample::mode, read_mode, defaulted)
                                 .field("count", &Sample::count, read_u64, defaulted)
                                 .field("alpha", &Sample::alpha, read_f64, defaulted)
                                 .field("window", &Sample::window, read_optional<read_window>, defaulted)
                                 .field("tags", &Sample::tags, read_vector<read_string>, defaulted);
  return fields.read(source);
}

Result<Sample> read_text(std::string text) {
  // A syntax error returns from here, before a record reader runs.
  const TomlDocument document = TARVIX_TRY(parse_toml(std::move(text)));
  return read_toml_record(document, &read_sample);
}

TEST(TomlRecord, ReadsTablesInlineTablesAndArraysWithDefaults) {
  // Empty text is a valid document with an empty root table, so it succeeds purely on defaults.
  const auto empty = read_text("");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->name, "default");
  EXPECT_FALSE(empty->window);

  // The count is the greatest signed 64-bit integer, alpha is an integer read into a double, and
  // the unknown keys "ignored" and "other" are passed over, whatever their values hold.
  const auto full = read_text(
      "name = \"n\"\nmode = { careful = {} }\ncount = 9223372036854775807\nalpha = 1\nignored = [1, {a = 2}]\n"
      "tags = [\"x\", \"y\"]\n[window]\nrows = 8\ncolumns = 12\nother = \"skipped\"\n");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->mode, Mode::careful);
  EXPECT_EQ(full->count, 9223372036854775807u);
  EXPECT_EQ(full->alpha, 1.0);
  ASSERT_TRUE(full->window);
  EXPECT_EQ(full->window->columns, 12);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"x", "y"}));

  // The sequence form of a nested record: short arrays keep defaults, surplus values are left unread.
  const auto sequence = read_text("window = [16, 24, 99, \"surplus\"]\nmode = { fast = [] }\n");
  ASSERT_TRUE(sequence) << sequence.error().message();
  EXPECT_EQ(sequence->window->rows, 16);
  EXPECT_EQ(sequence->window->columns, 24);
  EXPECT_EQ(sequence->mode, Mode::fast);
}

TEST(TomlRecord, FailuresAreReportedAtTheOffendingValue) {
  const struct {
    const char* text;
    // Where the offending value starts, not its key: in "count = -1" the value begins at column 9.
    // Failures inside a nested value point at the inner one, as with 70000 at column 19, which
    // exceeds the u16 maximum of 65535. A missing field has no value to point at, so the start of
    // its table is given.
    const char* position;  // "line L, column C"
    const char* message;
  } cases[] = {
      {"count = -1", "line 1, column 9", "invalid value: integer `-1`, expected u64"},
      {"count = 2.0", "line 1, column 9", "invalid type: floating point `2.0`, expected u64"},
      {"name = 5", "line 1, column 8", "invalid type: integer `5`, expected a string"},
      {"alpha = \"x\"", "line 1, column 9", "invalid type: string \"x\", expected f64"},
      {"mode = 1", "line 1, column 8", "wanted string or table"},
      {"mode = {}", "line 1, column 8", "wanted exactly 1 element, found 0 elements"},
      {"mode = { fast = {}, careful = {} }", "line 1, column 8", "wanted exactly 1 element, more than 1 element"},
      {"mode = { fast = { a = 1 } }", "line 1, column 17", "expected empty table"},
      {"mode = { fast = [1] }", "line 1, column 17", "expected empty array"},
      {"mode = { fast = 1 }", "line 1, column 17", "expected table, found integer"},
      {"mode = { fast = \"x\" }", "line 1, column 17", "expected table, found string"},
      {"mode = { fast = 1979-05-27 }", "line 1, column 17", "expected table, found datetime"},
      {"alpha = 1e400", "line 1, column 9", "floating-point number overflowed"},
      {"mode = \"Fast\"", "line 1, column 8", "unknown variant `Fast`, expected `fast` or `careful`"},
      {"\n[window]\nrows = 8\n", "line 2, column 1", "missing field `columns`"},
      {"window = [8]", "line 1, column 10", "invalid length 1, expected struct Window with 2 elements"},
      {"window = { rows = 70000, columns = 1 }", "line 1, column 19", "invalid value: integer `70000`, expected u16"},
      {"window = 3", "line 1, column 10", "invalid type: integer `3`, expected struct Window"},
      {"tags = \"x\"", "line 1, column 8", "invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    const auto result = read_text(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind(), ErrorKind::Serialization);
    const std::string& report = result.error().text();
    // The first line and the message are compared in full; the echoed source line between them is
    // left to the test below.
    EXPECT_TRUE(report.starts_with(std::string("TOML parse error at ") + c.position + "\n")) << report;
    EXPECT_TRUE(report.ends_with(std::string("\n") + c.message + "\n")) << report;
  }
}

TEST(TomlRecord, FirstFailureInFileOrderWins) {
  // The parser itself orders keys by name; the report must still name the first bad value written.
  const auto result = read_text("tags = 1\nalpha = \"a\"\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "TOML parse error at line 1, column 8\n  |\n1 | tags = 1\n  |        ^\n"
            "invalid type: integer `1`, expected a sequence\n");
}

}  // namespace
}  // namespace toml_record_test
}  // namespace tarvix::platform
