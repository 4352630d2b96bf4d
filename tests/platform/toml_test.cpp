/*
 * Checks parse_toml and toml_error_report: the order and positions of parsed values, the nesting
 * limit, what TOML 1.1.0 adds or lacks, and the layout of error reports. Most tables of cases run
 * through position_and_message, which parses a text and boils the outcome down to "ok" or to one
 * line of position and message. at builds the expected line in the same form, so the two must
 * change together. Long inputs are assembled with repeated.
 */
#include "platform/toml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvix::platform {
namespace toml_test {
namespace {

TEST(Toml, TablesKeepFileOrderAndPositions) {
  // "zeta" comes before "alpha", and "b" before "a", so a table sorted by name would fail the
  // checks below.
  auto document = parse_toml("zeta = 1\nalpha = \"a\"\n[nested]\nb = 2.5\na = [true, false]\n");
  ASSERT_TRUE(document.has_value()) << document.error().message();
  const auto& root = std::get<TomlTable>(document->root.data);
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].first, "zeta");
  EXPECT_EQ(root[1].first, "alpha");
  EXPECT_EQ(root[2].first, "nested");
  EXPECT_EQ(std::get<std::int64_t>(root[0].second.data), 1);
  // Positions belong to values and count lines from 1.
  EXPECT_EQ(root[1].second.position.line, 2u);
  const auto& nested = std::get<TomlTable>(root[2].second.data);
  EXPECT_EQ(nested[0].first, "b");
  EXPECT_EQ(nested[1].first, "a");
  EXPECT_EQ(std::get<double>(nested[0].second.data), 2.5);
  EXPECT_EQ(nested[1].second.kind_name(), "array");
}

TEST(Toml, SyntaxErrorsReportLineColumnAndTheOffendingLine) {
  const struct {
    const char* text;
    // Just the beginning of the report, so the parser's own wording need not be fixed. The
    // repeated key in the first case is reported at its value, column 5.
    const char* begins;
  } cases[] = {
      {"a = 1\na = 2\n", "TOML parse error at line 2, column 5\n  |\n2 | a = 2\n  |     ^\n"},
      {"a = [1, 2\n", "TOML parse error at line "},
      {"= 3\n", "TOML parse error at line 1, column 1\n"},
  };
  for (const auto& c : cases) {
    auto document = parse_toml(c.text);
    ASSERT_FALSE(document.has_value()) << c.text;
    EXPECT_EQ(document.error().kind(), ErrorKind::Serialization);
    // rfind with start 0 can match at the front alone, which makes this a prefix test.
    EXPECT_EQ(document.error().text().rfind(c.begins, 0), 0u) << document.error().text();
  }
}

TEST(Toml, ReportPlacesTheMarkerUnderTheColumn) {
  // "threads = " takes 10 characters, so the value starts at column 11 and the marker follows 10
  // spaces after the "| " gutter.
  EXPECT_EQ(toml_error_report("x = 1\nthreads = \"4\"\n", {2, 11}, "invalid type: string \"4\", expected u64"),
            "TOML parse error at line 2, column 11\n  |\n2 | threads = \"4\"\n  |           ^\n"
            "invalid type: string \"4\", expected u64\n");
}

// The separator goes between pieces and not at the ends: "x" three times with "." gives "x.x.x".
std::string repeated(std::string_view piece, std::size_t count, std::string_view separator = "") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

std::string failure(const std::string& text) {
  auto document = parse_toml(text);
  return document ? "ok" : document.error().text();
}

// The report's first line and its message, the echoed line between them left out.
std::string position_and_message(const std::string& text) {
  const std::string report = failure(text);
  if (report == "ok") return report;
  const std::size_t first_break = report.find('\n');
  // The report ends in a line break. Searching from the character before it finds the break in
  // front of the message, which must therefore be a single line.
  const std::size_t last_break = report.rfind('\n', report.size() - 2);
  // The length drops both the break before the message and the one that ends the report.
  return report.substr(0, first_break) + " / " + report.substr(last_break + 1, report.size() - last_break - 2);
}

std::string at(int line, int column, const std::string& message) {
  return "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + " / " + message;
}

TEST(Toml, RefusesNestingPastTheLimitBeforeParsing) {
  const std::string deep = "too deeply nested: more than 127 levels of tables and arrays";
  // Each name opens a table below the root, so 126 names reach level 127. Name k stands at column
  // 2k, which puts the first one too deep, the 127th, at column 254.
  const auto header = [](std::size_t n) { return "[" + repeated("x", n, ".") + "]\n"; };
  // The array of tables costs a level of its own, so one name fewer fits than in a plain header:
  // root, 125 names and the array make 127.
  const auto array_header = [](std::size_t n) { return "[[" + repeated("x", n, ".") + "]]\n"; };
  // The last name holds the value and opens no table, so 127 names are allowed. With 128, the
  // 127th becomes a table at level 128, at column 253.
  const auto dotted = [](std::size_t n) { return repeated("x", n, ".") + " = 1\n"; };
  // Bracket n stands at column 4 + n, so the 127th is at 131.
  const auto arrays = [](std::size_t n) { return "a = " + std::string(n, '[') + std::string(n, ']') + "\n"; };
  // Each "{b = " is 5 characters wide, so brace n stands at column 5n and the 127th at 635.
  const auto tables = [](std::size_t n) { return "a = " + repeated("{b = ", n) + "1" + std::string(n, '}') + "\n"; };
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      // The root table is the first level.
      {header(126), "ok"},
      {header(127), at(1, 254, deep)},
      {header(10'000), at(1, 254, deep)},
      {header(50'000), at(1, 254, deep)},
      {array_header(125), "ok"},
      {array_header(126), at(1, 253, deep)},
      {dotted(127), "ok"},
      {dotted(128), at(1, 253, deep)},
      {dotted(10'000), at(1, 253, deep)},
      {arrays(126), "ok"},
      {arrays(127), at(1, 131, deep)},
      {tables(126), "ok"},
      {tables(127), at(1, 635, deep)},
      {header(124) + "y.z = [[1]]\n", at(2, 8, deep)},
      {"a = [\n  1,\n  [[1], {b.c = [[2]]}],\n]\n" + header(126), "ok"},
      // Brackets, braces and dots inside strings, quoted keys and comments are no nesting.
      {"a = \"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"\n# " + std::string(200, '[') +
           "\nb = '''\n" + std::string(200, '{') + "'''\nc = \"\"\"\n" + std::string(200, '[') + "\"\"\"\"\n[x.\"" +
           repeated("y", 200, ".") + "\"]\n",
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(position_and_message(c.text), c.outcome) << c.text.substr(0, 80);
}

TEST(Toml, ReadsTomlOneDotOne) {
  // What is new in TOML 1.1 here: line breaks, comments and trailing commas in inline tables, the
  // \e and \x escapes, and times without seconds.
  auto document = parse_toml(R"(point = {
  x = 1, # the column
  y = { z = 2, },
}
escape = "\e[1m\x41\xe9"
time = 07:32
moment = 1979-05-27T07:32Z
local = 1979-05-27 07:32
)");
  ASSERT_TRUE(document.has_value()) << document.error().message();
  const auto& root = std::get<TomlTable>(document->root.data);
  ASSERT_EQ(root.size(), 5u);
  const auto& point = std::get<TomlTable>(root[0].second.data);
  ASSERT_EQ(point.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(point[0].second.data), 1);
  EXPECT_EQ(std::get<TomlTable>(point[1].second.data).size(), 1u);
  // \xe9 in TOML names the code point U+00E9, so the string holds its two UTF-8 bytes and not the
  // single byte 0xE9.
  EXPECT_EQ(std::get<std::string>(root[1].second.data), "\x1b[1mA\xc3\xa9");
  // Omitted seconds are filled in as "00", and the space between date and time below comes back as
  // "T".
  EXPECT_EQ(std::get<TomlDateTime>(root[2].second.data).text, "07:32:00");
  EXPECT_EQ(std::get<TomlDateTime>(root[3].second.data).text, "1979-05-27T07:32:00Z");
  EXPECT_EQ(std::get<TomlDateTime>(root[4].second.data).text, "1979-05-27T07:32:00");
}

TEST(Toml, RefusesWhatTomlOneDotOneDoesNotHave) {
  const std::string hexadecimal = "hexadecimal floating-point values are not supported in TOML 1.1.0";
  // The position is that of the first character a bare key may not have: the "+" of "a+b" at
  // column 2.
  const std::string bare_key = "bare keys may contain only ASCII letters, ASCII digits, '_' and '-'";
  // Tells a number too large for a double from extreme ones that pass: 1.7976931348623157e308 is
  // the greatest finite double, -1.8e308 lies beyond it, and 1e-400 is too small but still
  // accepted.
  const std::string overflow = "floating-point number overflowed";
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"a = 0x1p4", at(1, 5, hexadecimal)},
      {"a = [1, -0X1.8P1]", at(1, 9, hexadecimal)},
      {"a+b = 1", at(1, 2, bare_key)},
      {"\xc3\xa9 = 1", at(1, 1, bare_key)},
      {"[t.a\xc3\xa4]", at(1, 5, bare_key)},
      {"x = {\n  a+b = 1 }", at(2, 4, bare_key)},
      {"a = 1e400", at(1, 5, overflow)},
      {"a = [1.0, -1.8e308]", at(1, 11, overflow)},
      {"a = { b = 1_000e4_00 }", at(1, 11, overflow)},
      // The first failure in the text is reported, whoever finds it; columns count characters.
      {"b = '\xc3\xa9' # \xc3\xa9\nc = \"\xc3\xa9\", d = 1e400", at(2, 8, "Error while parsing key-value pair: expected a comment or whitespace, saw ','")},
      {"b = '\xc3\xa9'\nc = [\"\xc3\xa9\", 1e400]", at(2, 11, overflow)},
      {"a = 1e400\nb = = 1", at(1, 5, overflow)},
      {"a = 1e400\n[" + repeated("x", 200, ".") + "]", at(1, 5, overflow)},
      // Within TOML 1.1.0.
      {"a = 0x10", "ok"},
      {"\"a+b\" = 1\n'\xc3\xa9' = 2", "ok"},
      {"0x1p4 = 1\n1e400 = 2", "ok"},
      {"a = \"0x1p4\"\nb = '1e400'", "ok"},
      {"a = [1e-400, 1.7976931348623157e308, -inf, nan, 1979-05-27 07:32:00]", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(position_and_message(c.text), c.outcome) << c.text;
  // A syntax error before the refused value is the parser's.
  const std::string earlier = position_and_message("a = = 1\nb = 1e400");
  EXPECT_TRUE(earlier.starts_with("TOML parse error at line 1, column 5 / ")) << earlier;
  EXPECT_FALSE(earlier.ends_with(overflow)) << earlier;
}

TEST(Toml, ParsesWhatTheParserLibraryStumblesOver) {
  // A letter such as "é" after a line-ending backslash, and a header opening with no key character.
  auto trimmed = parse_toml("a = \"\"\"\\\n   \xc3\xa9t\xc3\xa9\"\"\"\n");
  ASSERT_TRUE(trimmed.has_value()) << trimmed.error().message();
  // The line-ending backslash swallows the line break and the indentation after it, so the string
  // starts directly with the accented letter.
  EXPECT_EQ(std::get<std::string>(std::get<TomlTable>(trimmed->root.data)[0].second.data), "\xc3\xa9t\xc3\xa9");
  const std::string header = position_and_message("[\\x]]\n");
  EXPECT_TRUE(header.starts_with("TOML parse error at line 1, column 2 / ")) << header;
}

TEST(Toml, ReportCutsLongLinesAroundTheColumn) {
  // The line has 1000 characters with a single "b" at column 301, which shows exactly where a cut
  // falls.
  const std::string long_line = std::string(300, 'a') + "b" + std::string(699, 'c');
  // 200 characters in 400 bytes: cutting or counting by bytes would split a letter or misplace the
  // marker.
  const std::string accented = repeated("\xc3\xa9", 200);
  const struct {
    std::string line;
    std::uint32_t column;
    std::string shown;
    // Up to 120 characters are shown, with 60 before the column where the line allows. For column
    // 301 these follow a "..." of 3, hence 63. Column 1001 lies just past the end of the line, so
    // the last 120 characters are shown and the marker follows them at 123.
    std::size_t marker;  // characters before the marker
  } cases[] = {
      {std::string(120, 'x'), 120, std::string(120, 'x'), 119},
      {long_line, 301, "..." + std::string(60, 'a') + "b" + std::string(59, 'c') + "...", 63},
      {long_line, 1, std::string(120, 'a') + "...", 0},
      {long_line, 1001, "..." + std::string(120, 'c'), 123},
      {accented, 100, "..." + repeated("\xc3\xa9", 120) + "...", 63},
  };
  for (const auto& c : cases) {
    const std::string column = std::to_string(c.column);
    // The line ends in "\r\n", and the carriage return must not show up in the echoed line.
    EXPECT_EQ(toml_error_report("x = 1\n" + c.line + "\r\nz = 2\n", {2, c.column}, "bad"),
              "TOML parse error at line 2, column " + column + "\n  |\n2 | " + c.shown + "\n  | " +
                  std::string(c.marker, ' ') + "^\nbad\n")
        << c.line.size() << " " << c.column;
  }
  // A failure at the end of a line of 200,000 characters reports a few hundred bytes.
  const std::string report = failure("a = [" + repeated("1", 100'000, ",") + ", x]\n");
  EXPECT_LT(report.size(), 500u) << report.substr(0, 500);
  EXPECT_TRUE(report.starts_with("TOML parse error at line 1, column 200007\n")) << report.substr(0, 200);
}

}  // namespace
}  // namespace toml_test
}  // namespace tarvix::platform
