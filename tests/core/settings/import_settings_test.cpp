#include "core/settings/import_settings.hpp"

#include <gtest/gtest.h>

#include "tests/core/settings/settings_test_support.hpp"

namespace tarvix::core {
namespace {

using testing::stored_text;
using testing::written_text;

constexpr const char* default_roro_text =
    R"({"phenotype":"size","row_aliases":["row"],"column_aliases":["column","col"],)"
    R"("missing_tokens":["","NA","NaN"],"dimensions":null,"coordinate_policy":"strict",)"
    R"("missing_policy":"empty_and_na_n_tokens","strict":true,)"
    R"("limits":{"max_files":20000,"max_file_bytes":16777216,"max_rows":2000,"max_columns":256}})";

TEST(ImportSettings, DefaultRecordWritesEveryFieldInFieldOrder) {
  EXPECT_EQ(written_text([](auto& w) { write_roro_config_json(w, default_roro_config()); }), default_roro_text);
}

TEST(ImportSettings, WritesAFixedSizeAndEnumerationsAsFileTexts) {
  RoroConfig config;
  config.phenotype = "opacity";
  config.dimensions = PlateDimensions{16, 24};
  config.coordinate_policy = CoordinatePolicy::union_missing;
  config.missing_policy = MissingValuePolicy::explicit_only;
  config.strict = false;
  config.limits = {.max_files = 1, .max_file_bytes = UINT64_MAX, .max_rows = 0, .max_columns = 3};
  EXPECT_EQ(written_text([&](auto& w) { write_roro_config_json(w, config); }),
            R"({"phenotype":"opacity","row_aliases":["row"],"column_aliases":["column","col"],)"
            R"("missing_tokens":["","NA","NaN"],"dimensions":{"rows":16,"columns":24},)"
            R"("coordinate_policy":"union_missing","missing_policy":"explicit_only","strict":false,)"
            R"("limits":{"max_files":1,"max_file_bytes":18446744073709551615,"max_rows":0,"max_columns":3}})");
}

TEST(ImportSettings, GenericValueOrdersKeysByBytesAtEveryDepth) {
  EXPECT_EQ(stored_text(roro_config_to_json_value(default_roro_config())),
            R"({"column_aliases":["column","col"],"coordinate_policy":"strict","dimensions":null,)"
            R"("limits":{"max_columns":256,"max_file_bytes":16777216,"max_files":20000,"max_rows":2000},)"
            R"("missing_policy":"empty_and_na_n_tokens","missing_tokens":["","NA","NaN"],"phenotype":"size",)"
            R"("row_aliases":["row"],"strict":true})");
}

TEST(ImportSettings, PolicyTextsInFilesAndOnTheCommandLineStayApart) {
  const struct {
    CoordinatePolicy policy;
    const char* file;
    const char* cli;
  } cases[] = {
      {CoordinatePolicy::strict, "strict", "strict"},
      {CoordinatePolicy::union_missing, "union_missing", "union-missing"},
      {CoordinatePolicy::intersection, "intersection", "intersection"},
      {CoordinatePolicy::per_plate, "per_plate", "per-plate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coordinate_policy_file_text(c.policy), c.file);
    EXPECT_EQ(coordinate_policy_cli_text(c.policy), c.cli);
    EXPECT_EQ(find_coordinate_policy_file_text(c.file), c.policy);
    EXPECT_EQ(find_coordinate_policy_cli_text(c.cli), c.policy);
  }
  EXPECT_EQ(find_coordinate_policy_file_text("union-missing"), std::nullopt);
  EXPECT_EQ(find_coordinate_policy_cli_text("union_missing"), std::nullopt);
  EXPECT_EQ(find_coordinate_policy_file_text("per plate"), std::nullopt);
  EXPECT_EQ(find_missing_value_policy_file_text("empty_and_na_n_tokens"), MissingValuePolicy::empty_and_na_n_tokens);
  EXPECT_EQ(find_missing_value_policy_file_text("Explicit_only"), std::nullopt);
}

TEST(ImportSettings, PreChecksRunInOrderAndLetLimitsPass) {
  const auto with = [](auto change) {
    RoroConfig config;
    change(config);
    return config;
  };
  const RoroConfig everything_wrong = with([](RoroConfig& c) {
    c.phenotype = "";
    c.limits.max_rows = 0;
    c.limits.max_files = 1;
  });
  const RoroConfig tiny_limits = with([](RoroConfig& c) {
    c.limits.max_columns = 2;
    c.limits.max_files = 0;
  });
  const RoroConfig few_files = with([](RoroConfig& c) { c.limits.max_files = 2; });
  const struct {
    const char* name;
    RoroConfig config;
    std::uint64_t records;
    std::optional<std::uint64_t> threads;
    const char* message;  // nullptr: passes
  } cases[] = {
      {"empty phenotype first", everything_wrong, 5, 0, "phenotype cannot be empty"},
      {"limits before the manifest size", tiny_limits, 1, 0, "import limits are too small"},
      {"zero rows", with([](RoroConfig& c) { c.limits.max_rows = 0; }), 0, {}, "import limits are too small"},
      {"three columns pass", with([](RoroConfig& c) { c.limits.max_columns = 3; }), 0, {}, nullptr},
      {"manifest over the limit before threads", few_files, 3, 0, "manifest exceeds file limit"},
      {"manifest at the limit", few_files, 2, 1, nullptr},
      {"zero threads", few_files, 2, 0, "threads must be positive"},
      {"empty manifest under zero files", with([](RoroConfig& c) { c.limits.max_files = 0; }), 0, {}, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = check_import_settings(c.config, c.records, c.threads);
    if (!c.message) {
      EXPECT_TRUE(result) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidConfiguration) << c.name;
    EXPECT_EQ(result.error().text(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tarvix::core
