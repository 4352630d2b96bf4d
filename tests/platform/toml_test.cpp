#include "platform/toml.hpp"

#include <gtest/gtest.h>

namespace tarvix::platform {
namespace {

TEST(Toml, TablesKeepFileOrderAndPositions) {
  auto document = parse_toml("zeta = 1\nalpha = \"a\"\n[nested]\nb = 2.5\na = [true, false]\n");
  ASSERT_TRUE(document.has_value()) << document.error().message();
  const auto& root = std::get<TomlTable>(document->root.data);
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].first, "zeta");
  EXPECT_EQ(root[1].first, "alpha");
  EXPECT_EQ(root[2].first, "nested");
  EXPECT_EQ(std::get<std::int64_t>(root[0].second.data), 1);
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
    EXPECT_EQ(document.error().text().rfind(c.begins, 0), 0u) << document.error().text();
  }
}

TEST(Toml, ReportPlacesTheMarkerUnderTheColumn) {
  EXPECT_EQ(toml_error_report("x = 1\nthreads = \"4\"\n", {2, 11}, "invalid type: string \"4\", expected u64"),
            "TOML parse error at line 2, column 11\n  |\n2 | threads = \"4\"\n  |           ^\n"
            "invalid type: string \"4\", expected u64\n");
}

}  // namespace
}  // namespace tarvix::platform
