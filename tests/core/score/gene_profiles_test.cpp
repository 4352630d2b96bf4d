#include "core/score/gene_profiles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace {

using testing::RecordingSink;
using Values = std::vector<std::optional<double>>;

constexpr double kInf = std::numeric_limits<double>::infinity();

PositionScore score_at(std::string condition, std::optional<std::string> detail, std::string source,
                       std::uint16_t row, std::uint16_t column, std::optional<double> score) {
  PositionScore record;
  record.condition = std::move(condition);
  record.detail = std::move(detail);
  record.source_plate = std::move(source);
  record.coordinate = Coordinate{row, column};
  record.score = score;
  return record;
}

GeneMapEntry entry(std::string source, std::uint16_t row, std::uint16_t column, std::optional<std::string> gene,
                   GenePositionKind kind = GenePositionKind::gene) {
  return GeneMapEntry{std::move(source), row, column, std::move(gene), kind};
}

TEST(GeneProfiles, BuildsColumnsPositionsAndGeneMeans) {
  ScoreRun run;
  run.scores = {
      // Treatments: "c" with detail "x", "c" without, "c" with "", "C" (upper case first).
      score_at("c", "x", "P1", 1, 1, 1.0),
      score_at("c", std::nullopt, "P1", 1, 1, 2.0),
      score_at("c", "", "P1", 1, 1, 0.0),
      score_at("C", std::nullopt, "P1", 1, 1, 5.0),
      score_at("c", std::nullopt, "P1", 1, 2, 4.0),
      score_at("c", "", "P1", 1, 2, 0.0),
      score_at("C", std::nullopt, "P1", 1, 2, kInf),
      score_at("c", std::nullopt, "P2", 3, 3, 9.0),
      score_at("c", std::nullopt, "P2", 3, 3, 0.0),  // the later record of a key wins
      score_at("c", "x", "P2", 3, 3, std::nullopt),
  };
  const std::vector<GeneMapEntry> entries = {
      entry("P2", 3, 3, "g"),  // a gene on two source plates pools both
      entry("P1", 1, 2, "g"),
      entry("P1", 1, 1, "g"),
      entry("P1", 2, 2, "ctl", GenePositionKind::control),
      entry("P3", 1, 1, "g"),   // never scored: all absent, means unchanged
      entry("P1", 1, 1, "G"),
  };
  const auto set = aggregate_gene_profiles(run, entries, AnalysisContext{});
  ASSERT_TRUE(set) << set.error().message();

  const std::vector<ProfileColumn> columns = {
      {"C", std::nullopt, 0}, {"c", std::nullopt, 1}, {"c", "", 2}, {"c", "x", 3}};
  EXPECT_EQ(set->columns, columns);

  const std::vector<PositionProfile> positions = {
      {"G", "P1", 1, 1, {5.0, 2.0, 0.0, 1.0}},
      {"g", "P1", 1, 1, {5.0, 2.0, 0.0, 1.0}},
      {"g", "P1", 1, 2, {kInf, 4.0, 0.0, std::nullopt}},
      {"g", "P2", 3, 3, {std::nullopt, 0.0, std::nullopt, std::nullopt}},
      {"g", "P3", 1, 1, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  EXPECT_EQ(set->positions, positions);

  // Column by column for "g": an infinite score makes the mean absent; (2 + 4 + 0) / 3; all zeros give
  // 0.0; a single score is itself.
  const std::vector<GeneProfile> genes = {
      {"G", {5.0, 2.0, 0.0, 1.0}},
      {"g", {std::nullopt, 2.0, 0.0, 1.0}},
  };
  EXPECT_EQ(set->genes, genes);
}

TEST(GeneProfiles, RunWithoutScoresGivesEmptyValueLists) {
  const std::vector<GeneMapEntry> entries = {entry("P1", 1, 1, "g"), entry("P1", 1, 2, "g")};
  const auto set = aggregate_gene_profiles(ScoreRun{}, entries, AnalysisContext{});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->columns.empty());
  ASSERT_EQ(set->positions.size(), 2u);
  EXPECT_TRUE(set->positions[0].values.empty());
  EXPECT_EQ(set->genes, (std::vector<GeneProfile>{{"g", {}}}));
}

TEST(GeneProfiles, ReportsBothStepsAndCountsEveryEntryKind) {
  RecordingSink sink;
  const std::vector<GeneMapEntry> entries = {
      entry("P1", 1, 1, std::nullopt, GenePositionKind::control),
      entry("P1", 1, 2, std::nullopt, GenePositionKind::empty),
  };
  const auto set = aggregate_gene_profiles(ScoreRun{}, entries, AnalysisContext{{}, &sink});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->positions.empty());
  EXPECT_TRUE(set->genes.empty());
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "Started build_position_profiles 0/2", "Advanced build_position_profiles 2/2",
                              "Finished build_position_profiles 2/2", "Started build_gene_profiles 0/0",
                              "Finished build_gene_profiles 0/0"}));
}

TEST(GeneProfiles, GeneEntryWithoutIdFailsAfterReportingItsUnits) {
  RecordingSink sink;
  const std::vector<GeneMapEntry> entries = {entry("P1", 1, 1, "g"), entry("P1", 1, 2, std::nullopt),
                                             entry("P1", 1, 3, "h")};
  const auto set = aggregate_gene_profiles(ScoreRun{}, entries, AnalysisContext{{}, &sink});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), ErrorKind::Schema);
  EXPECT_EQ(set.error().message(), "schema error: gene position lacks gene ID");
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started build_position_profiles 0/3",
                                                    "Advanced build_position_profiles 1/3"}));
}

TEST(GeneProfiles, CancellationWhileWalkingEntriesStopsWithoutFinished) {
  std::vector<GeneMapEntry> entries;
  for (std::uint16_t column = 1; column <= 300; ++column) entries.push_back(entry("P1", 1, column, "g"));
  AnalysisContext context;
  RecordingSink sink([&](const AnalysisEvent& event) {
    if (std::holds_alternative<AnalysisEvent::Advanced>(event.value)) context.cancel.raise();
  });
  context.sink = &sink;
  const auto set = aggregate_gene_profiles(ScoreRun{}, entries, context);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started build_position_profiles 0/300",
                                                    "Advanced build_position_profiles 256/300"}));
}

}  // namespace
}  // namespace tarvix::core
