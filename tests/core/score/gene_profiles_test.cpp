/*
 * Tests the aggregation that turns per-treatment scores and a gene map into one profile per mapped
 * gene position and one mean profile per gene. Small hand-written cases fix the ordering,
 * missing-value, progress, error and cancellation rules. A large generated screen is then run on
 * one and on eight threads and compared with direct_profiles, a simple second implementation of
 * the same rules. The last test feeds the positions of one run back in as storage for the next, to
 * show that no old values remain.
 */
#include "core/score/gene_profiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "core/domain/plate_key.hpp"
#include "core/analysis/numeric.hpp"
#include "platform/chacha.hpp"
#include "platform/workers.hpp"
#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace gene_profiles_test {
namespace {

using testing::RecordingSink;
using Values = std::vector<std::optional<double>>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Sets just the key fields and the score; the rest of the record keeps its defaults.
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

// The kind defaults to gene, so only control and empty positions have to name theirs.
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

  // Columns sort by condition and then detail, with an absent detail before the empty text and
  // that before "x". The last member is the column's index in this order, and the values of each
  // profile follow it.
  const std::vector<ProfileColumn> columns = {
      {"C", std::nullopt, 0}, {"c", std::nullopt, 1}, {"c", "", 2}, {"c", "x", 3}};
  EXPECT_EQ(set->columns, columns);

  // Sorted by gene, source plate, row and column, with "G" before "g"; the control entry gets no
  // profile. Position P1 1,1 is mapped to two genes and yields two profiles with the same values.
  // Infinite scores stay as they are here and affect only the gene mean. A score recorded as
  // absent and a key with no record at all look alike, as in the last and first columns of P2 3,3.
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
  // Without scores there are no treatments and so no columns, yet each gene position and gene
  // keeps its profile with an empty value list. The gene map alone decides which profiles exist.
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
  // Neither kind needs a gene ID, so the missing IDs are no error here. Both entries still count
  // as progress units, giving 2/2, although they produce no profiles.
  const std::vector<GeneMapEntry> entries = {
      entry("P1", 1, 1, std::nullopt, GenePositionKind::control),
      entry("P1", 1, 2, std::nullopt, GenePositionKind::empty),
  };
  const auto set = aggregate_gene_profiles(ScoreRun{}, entries, AnalysisContext{{}, &sink});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->positions.empty());
  EXPECT_TRUE(set->genes.empty());
  // With no genes, the second step still starts and finishes at 0/0, without an Advanced line
  // between.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "Started build_position_profiles 0/2", "Advanced build_position_profiles 2/2",
                              "Finished build_position_profiles 2/2", "Started build_gene_profiles 0/0",
                              "Finished build_gene_profiles 0/0"}));
}

TEST(GeneProfiles, GeneEntryWithoutIdFailsAfterReportingItsUnits) {
  RecordingSink sink;
  // The faulty entry is the second of three. The one unit completed before it is still reported,
  // as 1/3, and then the run ends with the error and no Finished line.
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
  // More entries than the 256 units covered by the first progress report, so the cancel raised
  // there arrives with 44 entries left to do.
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

// A screen larger than one block of entries, of genes and of scores, with everything the aggregation
// must get right at once: entries in no particular order (controls, empty positions, a position listed
// twice), source plates whose text order differs from their first appearance, genes differing only in
// case, treatments interleaved in the scores, scores repeated blocks later with a new value, a mapped
// source plate never scored and a scored one never mapped.
struct LargeScreen {
  ScoreRun run;
  std::vector<GeneMapEntry> entries;
};

LargeScreen large_screen() {
  // The fixed seed makes each call return the same screen, so tests can build it again instead of
  // sharing it. Draws come from one stream: adding, removing or reordering one changes everything
  // drawn after it.
  auto generator = platform::ChaCha20::from_seed(41);
  // As text these sort S, S1, S10, S3, S9, s2. Of them "S" is never scored below, while the scored
  // plate "X" is missing here.
  const std::vector<std::string> plates = {"S9", "S10", "S1", "s2", "S", "S3"};
  LargeScreen screen;
  for (const std::string& plate : plates)
    for (std::uint16_t row = 1; row <= 24; ++row)
      for (std::uint16_t column = 1; column <= 40; ++column) {
        // Two of the forty outcomes give an empty or a control position; the rest are genes.
        const auto draw = generator.uniform_index(40);
        if (draw == 0) {
          screen.entries.push_back(entry(plate, row, column, std::nullopt, GenePositionKind::empty));
        } else if (draw == 1) {
          screen.entries.push_back(entry(plate, row, column, "wt", GenePositionKind::control));
        } else {
          const auto gene = generator.uniform_index(1500);
          // Odd and even numbers share a suffix: 6 becomes "g3" and 7 becomes "G3", which gives
          // genes that differ only in case. Up to 1500 names are possible.
          screen.entries.push_back(entry(plate, row, column, (gene % 2 ? "G" : "g") + std::to_string(gene / 2)));
        }
      }
  // Lists one position twice. Done before the shuffle, so that the copy lands away from the
  // original. With 6 * 24 * 40 grid positions this makes 5761 entries.
  screen.entries.push_back(screen.entries[100]);
  // A Fisher-Yates shuffle from the back; the bound i + 1 lets an entry stay in its place.
  for (std::size_t i = screen.entries.size() - 1; i > 0; --i)
    std::swap(screen.entries[i], screen.entries[generator.uniform_index(i + 1)]);

  const std::vector<std::pair<std::string, std::optional<std::string>>> treatments = {
      {"b", std::nullopt}, {"a", "x"}, {"b", ""}, {"a", std::nullopt}};
  // The four treatments alternate within each row, so the scores of one treatment are never one
  // contiguous run.
  for (const std::string plate : {"S9", "S10", "S1", "s2", "S3", "X"})
    for (std::uint16_t row = 1; row <= 24; ++row)
      for (const auto& [condition, detail] : treatments)
        for (std::uint16_t column = 1; column <= 40; ++column) {
          std::optional<double> score;
          // About one score in thirty stays absent. The others are multiples of 1/64 from -15 to
          // 16.234375, which a double holds exactly.
          if (generator.uniform_index(30) != 0) score = static_cast<double>(generator.uniform_index(2000)) / 64.0 - 15.0;
          screen.run.scores.push_back(score_at(condition, detail, plate, row, column, score));
        }
  // The size is read again on each pass, so the walk also reaches records it has appended. It
  // still ends, because each step moves 97 places on and adds only two.
  for (std::size_t i = 0; i < screen.run.scores.size(); i += 97) {
    // Must be a copy: the push_back calls below may reallocate the vector and would leave a
    // reference dangling.
    PositionScore again = screen.run.scores[i];
    // The infinite score goes in first and is then replaced by a finite one, for instance 97 % 11
    // = 9 at i = 97. If the infinite value won by mistake, the gene's mean would turn absent and
    // the comparison would show it.
    again.score = kInf;
    screen.run.scores.push_back(again);
    again.score = static_cast<double>(i % 11);
    screen.run.scores.push_back(again);
  }
  return screen;
}

// The aggregation computed the plain way: every key in an ordered map, every profile sorted stably.
ProfileSet direct_profiles(const ScoreRun& run, const std::vector<GeneMapEntry>& entries) {
  using Key = std::tuple<TreatmentKey, std::string, std::uint16_t, std::uint16_t>;
  // The ordered set drops repeated treatments and fixes the column order at the same time.
  std::set<TreatmentKey> treatments;
  std::map<Key, std::optional<double>> latest;
  for (const PositionScore& score : run.scores) {
    const TreatmentKey treatment{score.condition, score.detail};
    treatments.insert(treatment);
    // Assignment overwrites, so the last record of a key wins, even when its score is absent and
    // the earlier one was not.
    latest[Key{treatment, score.source_plate, score.coordinate.row, score.coordinate.column}] = score.score;
  }
  ProfileSet set;
  // The column index is the number of columns already present, so it counts up from 0.
  for (const TreatmentKey& treatment : treatments)
    set.columns.push_back(ProfileColumn{treatment.condition, treatment.detail, set.columns.size()});
  for (const GeneMapEntry& mapped : entries) {
    // Has to come before the gene is dereferenced, since control and empty entries may have none.
    if (mapped.kind != GenePositionKind::gene) continue;
    PositionProfile profile{*mapped.gene, mapped.source_plate, mapped.row, mapped.column, {}};
    for (const TreatmentKey& treatment : treatments) {
      const auto found = latest.find(Key{treatment, mapped.source_plate, mapped.row, mapped.column});
      // A key never scored and a score recorded as absent both become an absent value.
      profile.values.push_back(found == latest.end() ? std::nullopt : found->second);
    }
    set.positions.push_back(std::move(profile));
  }
  // Positions with equal keys, such as the one listed twice, keep the order of the gene map.
  std::stable_sort(set.positions.begin(), set.positions.end(), [](const PositionProfile& a, const PositionProfile& b) {
    return std::tie(a.gene, a.source_plate, a.row, a.column) < std::tie(b.gene, b.source_plate, b.row, b.column);
  });
  // After sorting, the positions of a gene are adjacent, so each pass takes one run from begin to
  // end. The inner loop moves on by at least one, since a gene equals itself, and the outer loop
  // therefore ends.
  for (std::size_t begin = 0; begin < set.positions.size();) {
    std::size_t end = begin;
    while (end < set.positions.size() && set.positions[end].gene == set.positions[begin].gene) ++end;
    GeneProfile gene{set.positions[begin].gene, {}};
    for (std::size_t j = 0; j < set.columns.size(); ++j) {
      // Absent values are left out and not counted as zero, so the mean divides by the scores that
      // exist. A position listed twice counts twice.
      std::vector<double> present;
      for (std::size_t i = begin; i < end; ++i)
        if (set.positions[i].values[j]) present.push_back(*set.positions[i].values[j]);
      gene.values.push_back(compensated_mean(present));
    }
    set.genes.push_back(std::move(gene));
    begin = end;
  }
  return set;
}

// The aggregation takes no pool argument, so the thread count is set by running the call inside a
// loop on a pool of that size. A failure to create the pool is returned like any other error.
Result<ProfileSet> aggregate_on_threads(std::size_t threads, const LargeScreen& screen,
                                        const AnalysisContext& context = {},
                                        std::vector<PositionProfile> storage = {}) {
  auto pool = platform::WorkerPool::create(threads);
  if (!pool) return std::unexpected(pool.error());
  std::optional<Result<ProfileSet>> set;
  // A single index means the body runs once, which is why it may move the storage in, and why the
  // optional is filled when it is dereferenced below.
  pool->for_each_index(1, [&](std::size_t) {
    set.emplace(aggregate_gene_profiles(screen.run, GeneMapLayout(screen.entries), context, std::move(storage)));
  });
  return std::move(*set);
}

TEST(GeneProfiles, LargeScreenMatchesThePlainComputationOnAnyThreadCount) {
  const LargeScreen screen = large_screen();
  const ProfileSet expected = direct_profiles(screen.run, screen.entries);
  // Makes sure the generated screen still has more genes than 1024; with fewer, the test could
  // pass without covering several blocks of genes.
  ASSERT_GT(expected.genes.size(), 1024u);
  // The first step counts all entries as units, control and empty ones included, so its total is
  // larger than the number of position profiles.
  const std::string positions = std::to_string(screen.entries.size());
  const std::string genes = std::to_string(expected.genes.size());
  for (const std::size_t threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    RecordingSink sink;
    const auto set = aggregate_on_threads(threads, screen, AnalysisContext{{}, &sink});
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->columns, expected.columns);
    EXPECT_EQ(set->positions, expected.positions);
    EXPECT_EQ(set->genes, expected.genes);
    // Batches may arrive in any order, but each step starts at zero and finishes at its full count.
    const auto lines = sink.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Started build_position_profiles 0/" + positions);
    EXPECT_EQ(lines.back(), "Finished build_gene_profiles " + genes + "/" + genes);
    const auto finished = std::find(lines.begin(), lines.end(),
                                    "Finished build_position_profiles " + positions + "/" + positions);
    ASSERT_NE(finished, lines.end());
    // The gene step may start only once the position step has finished, on eight threads as on
    // one.
    EXPECT_EQ(*std::next(finished), "Started build_gene_profiles 0/" + genes);
  }
}

TEST(GeneProfiles, LargeScreenFailuresOnAnyThreadCount) {
  for (const std::size_t threads : {1u, 8u}) {
    // One index near the start and one near the end of the 5761 shuffled entries, so the error is
    // found both at once and after much work.
    for (const std::size_t missing : {std::size_t{5}, std::size_t{5000}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, entry " + std::to_string(missing));
      LargeScreen screen = large_screen();
      // The shuffled entry may be a control or an empty position, for which a missing ID is
      // allowed. Making it a gene position first guarantees the error.
      screen.entries[missing].kind = GenePositionKind::gene;
      screen.entries[missing].gene.reset();
      const auto set = aggregate_on_threads(threads, screen);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message(), "schema error: gene position lacks gene ID");
    }
    SCOPED_TRACE(std::to_string(threads) + " threads, cancelled");
    AnalysisContext context;
    RecordingSink sink([&](const AnalysisEvent& event) {
      if (std::holds_alternative<AnalysisEvent::Advanced>(event.value)) context.cancel.raise();
    });
    context.sink = &sink;
    const auto set = aggregate_on_threads(threads, large_screen(), context);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), ErrorKind::Cancelled);
    // How many advances are recorded is left open; the rule checked is that a cancelled run
    // reports no step as finished, which rules out even the first step completing.
    for (const std::string& line : sink.lines()) EXPECT_EQ(line.find("Finished"), std::string::npos) << line;
  }
}

TEST(GeneProfiles, OneLayoutServesSeveralRunsAndEarlierProfilesAreOverwrittenWhole) {
  const LargeScreen large = large_screen();
  LargeScreen rescored = large;
  // Flips the sign of each score but leaves keys, absent scores and the gene map as they are.
  // Values left over from the earlier run would then mostly have the wrong sign.
  for (PositionScore& score : rescored.run.scores)
    if (score.score) *score.score = -*score.score;
  LargeScreen small;
  // One treatment and two positions, the second without a score, against four treatments and
  // thousands of positions in the large screen. Reused profiles thus differ in number and in
  // width.
  small.run.scores = {score_at("a", std::nullopt, "S1", 1, 1, 3.0)};
  small.entries = {entry("S1", 1, 1, "g"), entry("S1", 1, 2, "h")};
  // The cases hold references, so the screens above must outlive this table.
  const struct {
    const char* name;
    const LargeScreen& earlier;
    const LargeScreen& later;
  } cases[] = {
      {"same map", large, rescored},
      {"fewer profiles", large, small},
      {"more profiles", small, large},
  };
  for (const auto& c : cases) {
    const ProfileSet expected = direct_profiles(c.later.run, c.later.entries);
    for (const std::size_t threads : {1u, 8u}) {
      auto pool = platform::WorkerPool::create(threads);
      ASSERT_TRUE(pool);
      // Both layouts are built outside the pool and last until its loop is done.
      const GeneMapLayout earlier_map(c.earlier.entries);
      const GeneMapLayout later_map(c.later.entries);
      std::optional<Result<ProfileSet>> set;
      pool->for_each_index(1, [&](std::size_t) {
        auto earlier = aggregate_gene_profiles(c.earlier.run, earlier_map, AnalysisContext{});
        // An error in the first run is passed on, so the assertion after the loop reports it
        // instead of a dereferenced failure.
        if (!earlier) {
          set.emplace(std::move(earlier));
          return;
        }
        // The rescored screen keeps the large screen's map, so the earlier layout serves it too.
        const GeneMapLayout& map = c.earlier.entries == c.later.entries ? earlier_map : later_map;
        // Hands the first run's positions over as storage for the second. The result must still
        // equal the plain computation, whether that storage is too long, too short or just the
        // right length.
        set.emplace(aggregate_gene_profiles(c.later.run, map, AnalysisContext{}, std::move(earlier->positions)));
      });
      ASSERT_TRUE(*set) << c.name << ": " << set->error().message();
      EXPECT_EQ((*set)->positions, expected.positions) << c.name << " on " << threads;
      EXPECT_EQ((*set)->genes, expected.genes) << c.name << " on " << threads;
    }
  }
}

}  // namespace
}  // namespace gene_profiles_test
}  // namespace tarvix::core
