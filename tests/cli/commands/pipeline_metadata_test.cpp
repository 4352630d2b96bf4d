#include "cli/commands/pipeline_metadata.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <variant>

#include "cli/output/flat_json.hpp"
#include "platform/json_reader.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::cli {
namespace pipeline_metadata_test {
namespace {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;

const core::PlateKey kPlate{core::ConditionId{"drug"}, std::nullopt, core::SourcePlateId{"SP1"}, core::BatchId{"B1"},
                            core::ReplicateId{"R1"}};

core::PlateNormalizationReport report(std::size_t i) {
  const bool tested = i % 3 != 0;
  return core::PlateNormalizationReport{kPlate, static_cast<double>(i) + 0.25, 512.5,
                                        tested ? std::optional<double>(0.125) : std::nullopt, i % 2 == 0, i};
}

core::Diagnostic diagnostic(std::size_t i) {
  core::Diagnostic made{core::DiagnosticCode::MIXED_ZERO_MISSING, core::DiagnosticSeverity::warning,
                        "diagnostic " + std::to_string(i), std::nullopt, kPlate, core::Coordinate{1, 2}};
  if (i % 5 == 0) made.path = "plates/p" + std::to_string(i) + ".tsv";
  return made;
}

core::NormalizationRun run_of(std::size_t reports, std::size_t diagnostics) {
  core::NormalizationRun run;
  for (std::size_t i = 0; i < reports; ++i) run.reports.push_back(report(i));
  for (std::size_t i = 0; i < diagnostics; ++i) run.diagnostics.push_back(diagnostic(i));
  return run;
}

const JsonValue& member(const JsonValue& object, std::string_view key) {
  for (const auto& [name, value] : std::get<JsonObject>(object.data))
    if (name == key) return value;
  ADD_FAILURE() << "no member " << key;
  static const JsonValue none;
  return none;
}

const JsonArray& array_member(const JsonValue& object, std::string_view key) {
  return std::get<JsonArray>(member(object, key).data);
}

TEST(NormalizationMetadata, WritesEveryMemberInByteOrder) {
  core::NormalizationRun run = run_of(1, 1);
  run.reports[0].pmm = std::numeric_limits<double>::quiet_NaN();
  const auto text = normalization_metadata_text(run);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            "{\"config\":" + flat_json_value_text(*core::serialize_normalization_config_value(run.configuration)) +
                ",\"diagnostics\":[{\"code\":\"MIXED_ZERO_MISSING\",\"coordinate\":{\"column\":2,\"row\":1},"
                "\"message\":\"diagnostic 0\",\"path\":\"plates/p0.tsv\",\"plate\":{\"batch\":\"B1\","
                "\"condition\":\"drug\",\"detail\":null,\"replicate\":\"R1\",\"source_plate\":\"SP1\"},"
                "\"severity\":\"warning\"}],\"summaries\":[{\"capped_count\":0,\"dataset_median\":512.5,"
                "\"edge_corrected\":true,\"edge_p_value\":null,\"plate\":{\"batch\":\"B1\",\"condition\":\"drug\","
                "\"detail\":null,\"replicate\":\"R1\",\"source_plate\":\"SP1\"},\"pmm\":null}]}");
}

// Runs long enough to split into several blocks, one of them short, and runs with empty arrays: the
// text is one compact document, elements in the run's order, the same on one thread and on eight.
TEST(NormalizationMetadata, JoinsTheBlocksOfLongArraysInOrderOnAnyNumberOfThreads) {
  const struct {
    std::size_t reports;
    std::size_t diagnostics;
  } cases[] = {{0, 0}, {512, 513}, {1100, 1025}};
  for (const auto& c : cases) {
    const core::NormalizationRun run = run_of(c.reports, c.diagnostics);
    const auto one = testing::run_in_pool(1, [&] { return normalization_metadata_text(run); });
    const auto eight = testing::run_in_pool(8, [&] { return normalization_metadata_text(run); });
    ASSERT_TRUE(one.has_value() && eight.has_value());
    EXPECT_EQ(*one, *eight) << c.reports << " reports";

    const auto parsed = platform::parse_json_value(*one);
    ASSERT_TRUE(parsed.has_value()) << c.reports << " reports";
    // Nothing doubled or left between the blocks: the text is exactly the compact form of what it holds.
    EXPECT_EQ(flat_json_value_text(*parsed), *one);
    const JsonArray& summaries = array_member(*parsed, "summaries");
    ASSERT_EQ(summaries.size(), c.reports);
    for (std::size_t i = 0; i < summaries.size(); ++i)
      ASSERT_EQ(std::get<std::uint64_t>(member(summaries[i], "capped_count").data), i);
    const JsonArray& diagnostics = array_member(*parsed, "diagnostics");
    ASSERT_EQ(diagnostics.size(), c.diagnostics);
    for (std::size_t i = 0; i < diagnostics.size(); ++i)
      ASSERT_EQ(std::get<std::string>(member(diagnostics[i], "message").data), "diagnostic " + std::to_string(i));
  }
}

TEST(NormalizationMetadata, RefusesAPathThatIsNotUtf8InAnyBlock) {
  core::NormalizationRun run = run_of(3, 1200);
  run.diagnostics[1100].path = std::string("plates/\xff.tsv");
  const auto text = testing::run_in_pool(8, [&] { return normalization_metadata_text(run); });
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "serialization error: path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace pipeline_metadata_test
}  // namespace tarvix::cli
