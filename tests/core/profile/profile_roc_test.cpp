/*
 * Checks the pairwise cosine, the balanced drawing of gene pairs, and the whole profile ROC call
 * built on them. Most ROC tests make a Screen with screen_of, run it under a historical or a
 * scientific configuration, and read the selected pairs back with names_of. The call validates the
 * profiles, counts the pairs of each class, selects equally many of both, then evaluates the
 * thresholds; the tests pin the errors, progress events and cancellation along that path.
 * Selection depends on the seed, so tests that predict it start their own generator from the same
 * seed.
 */
#include "core/profile/profile_roc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace profile_roc_test {
namespace {

using tarvix::testing::RecordingSink;
using Lines = std::vector<std::string>;
using Values = std::vector<std::optional<double>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto kNone = std::nullopt;

// Both helpers ask for at least 2 shared positions per cosine. Here the last value, the
// unique-thresholds setting, stays off, while scientific() lets the caller choose it.
ProfileConfig historical(std::uint64_t seed = 0) { return ProfileConfig{AnalysisProfile::quorvane_compatible_v1, seed, 2, false}; }
ProfileConfig scientific(std::uint64_t seed = 0, bool unique = false) {
  return ProfileConfig{AnalysisProfile::scientific_v1, seed, 2, unique};
}

// Genes g00, g01, ... with distinct all-defined profiles, assigned round the given clusters in turn.
struct Screen {
  // The two members are independent: a gene may have a profile without a cluster or a cluster
  // without a profile, and only genes with both are compared.
  std::vector<GeneProfile> profiles;
  GeneClusterAssignments assignments;
};

// Needs at least one cluster, since the index is taken modulo their number. With 11 genes and
// clusters A, B, C, gene g03 gets 3 % 3 = 0, so A, and the clusters end up with 4, 4 and 3 genes.
Screen screen_of(std::size_t genes, const std::vector<std::string>& clusters) {
  Screen screen;
  for (std::size_t g = 0; g < genes; ++g) {
    // The zero padding makes name order equal to index order for up to 100 genes. Without it "g10"
    // would sort before "g2", and the expected pair lists, which are built by index, would no
    // longer match.
    const std::string gene = (g < 10 ? "g0" : "g") + std::to_string(g);
    const double x = static_cast<double>(g);
    // The leading 1.0 keeps every profile from being all zero, and all four values are defined, so
    // each pair meets the overlap of 2 and has a cosine. The last value, x / 7, grows with the
    // index and makes the profiles distinct.
    screen.profiles.push_back({gene, {1.0, std::sin(x), std::cos(3 * x), x / 7}});
    screen.assignments[gene] = clusters[g % clusters.size()];
  }
  return screen;
}

// Keeps the order of the pair list, so the callers can check the order of selection as well as its
// content.
std::vector<std::pair<std::string, std::string>> names_of(const std::vector<ProfilePair>& pairs, bool positive) {
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& pair : pairs)
    if (pair.same_cluster == positive) names.emplace_back(pair.first, pair.second);
  return names;
}

// The expected cosines are compared exactly, without a tolerance. For {3, 4} and {4, 3} the value
// is (12 + 12) / 25 = 0.96. Squaring 1e200 would overflow, but divided by the larger side 2e200
// the vectors become {0.5, 1} and {1, 0.5}, which gives 1 / 1.25 = 0.8. A non-finite value makes
// the result undefined even at a position the other side lacks, and an overlap of 0 still needs a
// shared position.
TEST(CosineSimilarity, ScaledSumsOverSharedPositions) {
  const struct {
    const char* name;
    Values a, b;
    std::uint64_t overlap;
    std::optional<double> cosine;
  } cases[] = {
      {"identical", {0.3, -1.7, kNone, 2.9}, {0.3, -1.7, 5.0, 2.9}, 2, 1.0},
      {"negation", {0.3, -1.7, 2.9}, {-0.3, 1.7, -2.9}, 2, -1.0},
      {"scaled by the larger side", {3.0, 4.0}, {4.0, 3.0}, 2, 0.96},
      {"huge values do not overflow", {1e200, 2e200}, {2e200, 1e200}, 2, 0.8},
      {"tiny values do not underflow", {1e-200, 2e-200}, {2e-200, 1e-200}, 2, 0.8},
      {"orthogonal", {1.0, 0.0}, {0.0, 1.0}, 2, 0.0},
      {"all shared values zero", {0.0, 0.0, 1.0}, {0.0, -0.0, kNone}, 2, kNone},
      {"one side zero where shared", {0.0, 0.0, kNone}, {1.0, 2.0, 3.0}, 2, kNone},
      {"fewer shared than the overlap", {1.0, kNone, 2.0}, {1.0, 2.0, kNone}, 2, kNone},
      {"one shared position meets overlap 1", {1.0, kNone, 2.0}, {-3.0, 2.0, kNone}, 1, -1.0},
      {"no shared position, overlap 0", {1.0, kNone}, {kNone, 1.0}, 0, kNone},
      {"no shared position, overlap 1", {1.0, kNone}, {kNone, 1.0}, 1, kNone},
      {"different lengths", {1.0, 2.0}, {1.0, 2.0, 3.0}, 2, kNone},
      {"NaN outside the shared part", {1.0, 2.0, kNaN}, {1.0, 2.0, kNone}, 2, kNone},
      {"infinity", {1.0, kInf}, {1.0, 2.0}, 1, kNone},
      {"empty", {}, {}, 0, kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(cosine_similarity_with_overlap(c.a, c.b, c.overlap), c.cosine) << c.name;

  // Past the first 64 columns: the large value is not shared, so it neither scales nor counts.
  Values a(130, 1.0);
  Values b(130, 1.0);
  a[100] = -50.0;
  b[100] = std::nullopt;
  // 130 columns less the one undefined cell leave 129 shared positions, so an overlap of 129 is
  // just met and 130 is missed by one. The bound is inclusive.
  EXPECT_EQ(cosine_similarity_with_overlap(a, b, 129), 1.0);
  EXPECT_EQ(cosine_similarity_with_overlap(a, b, 130), std::nullopt);
}

// The refusals have a fixed order: unequal lengths, then non-finite scores, then repeated genes.
// Rows with two faults at once pin that order. In the last row both "x{}y" and "b" occur twice,
// and the message names "x{}y", whose repeat comes first in the list, although "b" sorts first by
// name. Its braces must reach the message unchanged, and a duplicate is refused even when the
// values are equal.
TEST(ProfileRoc, RefusesBadProfilesInOrder) {
  const GeneClusterAssignments clusters = {{"a", "A"}, {"b", "B"}};
  const struct {
    const char* name;
    std::vector<GeneProfile> profiles;
    const char* message;
  } cases[] = {
      {"lengths", {{"a", {1.0, 2.0}}, {"b", {1.0}}}, "invalid configuration: gene profiles have inconsistent dimensions"},
      {"lengths before non-finite", {{"a", {kNaN, 2.0}}, {"b", {1.0}}},
       "invalid configuration: gene profiles have inconsistent dimensions"},
      {"NaN in an unassigned gene", {{"a", {1.0}}, {"z", {kNaN}}},
       "undefined statistic: gene profile contains a non-finite score"},
      {"infinity", {{"a", {-kInf}}, {"b", {1.0}}}, "undefined statistic: gene profile contains a non-finite score"},
      {"non-finite before duplicate", {{"a", {1.0}}, {"a", {1.0}}, {"b", {kInf}}},
       "undefined statistic: gene profile contains a non-finite score"},
      {"equal duplicates", {{"b", {1.0}}, {"x{}y", {2.0}}, {"x{}y", {2.0}}, {"b", {1.0}}},
       "metadata error: duplicate gene profile identity: x{}y"},
  };
  for (const auto& c : cases) {
    // The scientific configuration stands for both modes here. The cluster map holds only a and b,
    // so the rows with z or "x{}y" show that genes without a cluster are checked too.
    const auto result = compute_profile_roc_with_fresh_cancellation(c.profiles, clusters, scientific());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }

  // The flag is tested before anything else.
  CancelFlag raised;
  raised.raise();
  // These profiles have lengths 2 and 1 and would give the dimension error, so a Cancelled error
  // proves that the flag was looked at first.
  const std::vector<GeneProfile> bad = {{"a", {1.0, 2.0}}, {"b", {1.0}}};
  const auto cancelled = compute_profile_roc(bad, clusters, scientific(), AnalysisContext{raised, nullptr});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

// Each row runs in both modes, because they notice the shortage at different points and may word
// it differently. In the second row b has no cluster and c has no profile, so a is the only gene
// to compare and there are no pairs. In the third row the three pairs are all positive and the
// negative class is empty.
TEST(ProfileRoc, NeedsPairsOfBothClasses) {
  const std::string historical_message = "insufficient data: profile ROC needs positive and negative pairs";
  const std::string scientific_message = "insufficient data: each ROC class needs at least one defined cosine score";
  const struct {
    const char* name;
    std::vector<GeneProfile> profiles;
    GeneClusterAssignments assignments;
    std::string historical;  // the message of each mode
    std::string scientific;
  } cases[] = {
      {"no profiles", {}, {{"a", "A"}, {"b", "B"}}, historical_message, scientific_message},
      {"one comparison gene", {{"a", {1.0, 2.0}}, {"b", {1.0, 2.0}}}, {{"a", "A"}, {"c", "B"}}, historical_message,
       scientific_message},
      {"one cluster",
       {{"a", {1.0, 2.0}}, {"b", {2.0, 1.0}}, {"c", {1.0, 1.0}}},
       {{"a", "A"}, {"b", "A"}, {"c", "A"}},
       historical_message,
       scientific_message},
      // The only positive pair shares no position: historical mode counts and selects it, then finds
      // no defined positive cosine; scientific mode never counts it.
      {"positive pair without a cosine",
       {{"a", {1.0, kNone}}, {"b", {kNone, 1.0}}, {"c", {1.0, 2.0}}, {"d", {2.0, 1.0}}},
       {{"a", "A"}, {"b", "A"}, {"c", "C"}, {"d", "D"}},
       scientific_message,
       scientific_message},
  };
  for (const auto& c : cases) {
    // In the last row the six pairs split into one positive, a-b, and five negatives. The classes
    // are unequal and neither is empty, so historical mode passes its own two checks and fails
    // only later, with the message of the other mode.
    const auto old_way = compute_profile_roc_with_fresh_cancellation(c.profiles, c.assignments, historical());
    ASSERT_FALSE(old_way) << c.name;
    EXPECT_EQ(old_way.error().message(), c.historical) << c.name;
    const auto new_way = compute_profile_roc_with_fresh_cancellation(c.profiles, c.assignments, scientific());
    ASSERT_FALSE(new_way) << c.name;
    EXPECT_EQ(new_way.error().message(), c.scientific) << c.name;
  }
}

// Historical mode picks a larger class to draw from, which three against three does not offer, so
// it reports an error. Scientific mode keeps both classes whole and returns all six pairs.
TEST(ProfileRoc, EqualClassSizesFailOnlyInHistoricalMode) {
  // Three genes in A, one in B: three positive and three negative pairs.
  const Screen screen = screen_of(4, {"A", "A", "A", "B"});
  const auto old_way = compute_profile_roc_with_fresh_cancellation(screen.profiles, screen.assignments, historical());
  ASSERT_FALSE(old_way);
  EXPECT_EQ(old_way.error().message(),
            "undefined statistic: historical balanced-pair selection is undefined when class sizes are equal");

  const auto kept = compute_profile_roc_with_fresh_cancellation(screen.profiles, screen.assignments, scientific(0));
  ASSERT_TRUE(kept) << kept.error().message();
  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(names_of(kept->pairs, true), (Names{{"g00", "g01"}, {"g00", "g02"}, {"g01", "g02"}}));
  EXPECT_EQ(names_of(kept->pairs, false), (Names{{"g00", "g03"}, {"g01", "g03"}, {"g02", "g03"}}));
  // Indexes 0 to 2 hold the three positives and index 3 the first negative, so the positive class
  // comes first in the list.
  EXPECT_TRUE(kept->pairs[0].same_cluster && !kept->pairs[3].same_cluster);
  EXPECT_EQ(kept->positive_count, 3u);
  EXPECT_EQ(kept->negative_count, 3u);
  EXPECT_TRUE(kept->diagnostics.empty());
  // 21 grid values and the two infinite ends that scientific mode adds.
  EXPECT_EQ(kept->roc.size(), 23u);
  // Nothing is drawn, so the seed changes nothing but itself.
  for (std::uint64_t seed : {1u, 99u}) {
    auto other = compute_profile_roc_with_fresh_cancellation(screen.profiles, screen.assignments, scientific(seed));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->seed, seed);
    // The result records its seed. It is set back to the 0 used for the kept result so that the
    // comparison of whole results covers everything else.
    other->seed = 0;
    EXPECT_EQ(*other, *kept);
  }
}

// The smaller class, 15 positives, is kept whole and 15 of the 40 negatives are drawn, which makes
// 30 pairs. Six seeds are tried, and their negative selections are collected to show that the seed
// matters.
TEST(ProfileRoc, HistoricalModeSubsamplesTheLargerClass) {
  // Eleven genes round three clusters: 4+4+3 genes, 6+6+3 = 15 positive and 40 negative pairs.
  const Screen screen = screen_of(11, {"A", "B", "C"});
  std::set<std::vector<std::pair<std::string, std::string>>> negative_subsets;
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    const auto result = compute_profile_roc_with_fresh_cancellation(screen.profiles, screen.assignments, historical(seed));
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->pairs.size(), 30u);
    EXPECT_EQ(result->positive_count, 15u);
    EXPECT_EQ(result->negative_count, 15u);
    EXPECT_EQ(result->seed, seed);
    const auto positives = names_of(result->pairs, true);
    const auto negatives = names_of(result->pairs, false);
    // Positives first, each class in (first, second) order, with no repeat.
    for (std::size_t k = 0; k < result->pairs.size(); ++k) EXPECT_EQ(result->pairs[k].same_cluster, k < 15) << k;
    EXPECT_TRUE(std::is_sorted(positives.begin(), positives.end()));
    // With greater_equal, adjacent_find stops at the first neighbours that do not strictly rise.
    // Reaching the end therefore proves both the order and the absence of repeats.
    EXPECT_TRUE(std::adjacent_find(negatives.begin(), negatives.end(), std::greater_equal<>()) == negatives.end());
    for (const auto& pair : result->pairs) {
      EXPECT_LT(pair.first, pair.second);
      EXPECT_EQ(pair.same_cluster, screen.assignments.at(pair.first) == screen.assignments.at(pair.second));
    }
    negative_subsets.insert(negatives);
    ASSERT_EQ(result->diagnostics.size(), 1u);
    EXPECT_EQ(result->diagnostics[0],
              new_warning_diagnostic(
                  DiagnosticCode::COMPATIBILITY_ORACLE_REQUIRED,
                  "pair balancing is deterministic, but Python-stream identity requires sealed-oracle validation"));
    // The grid only, whatever the unique-thresholds setting says.
    ASSERT_EQ(result->roc.size(), 21u);
    EXPECT_EQ(result->roc.front().threshold, -1.0);
    // Every cosine of this screen is defined and none is below -1.0, so at the first threshold all
    // 30 pairs are predicted positive, 15 rightly and 15 wrongly.
    EXPECT_EQ(result->roc.front().true_positive + result->roc.front().false_positive, 30u);
    EXPECT_EQ(result->roc.back().threshold, 1.0);
  }
  // A draw that ignored the seed would leave a single subset in the set after the six rounds.
  EXPECT_GT(negative_subsets.size(), 1u);
}

// Rebuilds the selection independently: it lists all pairs in plain order, repeats the draw with
// the same seed, and looks the ordinals up. An implementation that finds the pairs another way
// must still number them like this. The layouts give positive and negative counts of 15 and 40, 15
// and 40, 45 and 21, 56 and 80, and 1 and 119, never equal, so historical mode does not refuse
// them.
TEST(ProfileRoc, HistoricalSelectionIsTheDrawnOrdinalOfEachClassInEnumerationOrder) {
  // Each letter the cluster of one gene, g00, g01, ... in turn: clusters spread, in blocks, one large
  // cluster (so the positives are drawn from), and nearly all singletons (one positive pair).
  const std::string layouts[] = {"ABCABCABCAB", "AAAABBBBCCC", "AAAAAAAAAABC", "ABAABBBAAABABBBAC", "AABCDEFGHIJKLMNO"};
  for (const std::string& layout : layouts) {
    Screen screen = screen_of(layout.size(), {"A"});
    // The single cluster given to screen_of is only a placeholder. Each gene is reassigned to the
    // cluster named by its letter in the layout.
    for (std::size_t g = 0; g < layout.size(); ++g) screen.assignments[screen.profiles[g].gene] = layout.substr(g, 1);
    // Every pair in (first, second) order, split by class, as the plain enumeration numbers them.
    std::array<std::vector<std::pair<std::string, std::string>>, 2> enumerated;
    for (std::size_t i = 0; i < layout.size(); ++i)
      for (std::size_t j = i + 1; j < layout.size(); ++j)
        enumerated[layout[i] == layout[j] ? 0 : 1].emplace_back(screen.profiles[i].gene, screen.profiles[j].gene);
    // Positives are class 0 and negatives class 1, as the sampler expects. Swapping them would
    // change which class is drawn from and so the whole selection.
    const std::array<std::uint64_t, 2> counts = {enumerated[0].size(), enumerated[1].size()};
    for (std::uint64_t seed = 0; seed < 4; ++seed) {
      auto generator = platform::ChaCha20::from_seed(seed);
      // The amount is the size of the smaller class, so this call must consume the generator just
      // as the call under test does. For 45 positives and 21 negatives, 21 ordinals below 45 are
      // drawn and the negatives are 0 to 20.
      const auto ordinals = sample_balanced_profile_pairs(counts, std::min(counts[0], counts[1]), generator);
      const auto result = compute_profile_roc_with_fresh_cancellation(screen.profiles, screen.assignments, historical(seed));
      ASSERT_TRUE(result) << layout << ": " << result.error().message();
      for (const std::size_t pair_class : {0u, 1u}) {
        std::vector<std::pair<std::string, std::string>> expected;
        // An ordinal counts pairs within its own class. In "ABCABCABCAB" positive ordinal 0 is
        // g00-g03, while negative ordinal 0 is g00-g01.
        for (const std::uint64_t ordinal : ordinals[pair_class]) expected.push_back(enumerated[pair_class][ordinal]);
        EXPECT_EQ(names_of(result->pairs, pair_class == 0), expected) << layout << " seed " << seed;
      }
    }
  }
}

TEST(ProfileRoc, SameInputAndSeedGiveTheSameResult) {
  const Screen screen = screen_of(13, {"A", "B", "C", "D"});
  // The third configuration also lowers the overlap to 1, so the repeatability is checked for each
  // of the three profiles.
  for (const auto& config : {historical(5), scientific(5, true), ProfileConfig{AnalysisProfile::scientific_v2, 5, 1, false}}) {
    const auto first = compute_profile_roc_with_fresh_cancellation(screen.profiles, screen.assignments, config);
    const auto second = compute_profile_roc_with_fresh_cancellation(screen.profiles, screen.assignments, config);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // The result does not depend on the order of the profile list, nor on genes missing a profile or
    // a cluster.
    std::vector<GeneProfile> shuffled(screen.profiles.rbegin(), screen.profiles.rend());
    // The added profile has four finite values like the others, because a bad score would be
    // refused even in a gene without a cluster.
    shuffled.push_back({"unassigned", {9.0, 1.0, 2.0, 3.0}});
    auto assignments = screen.assignments;
    assignments["no profile"] = "A";
    const auto extended = compute_profile_roc_with_fresh_cancellation(shuffled, assignments, config);
    ASSERT_TRUE(extended);
    // Whole results are compared, the pair list included, so the pairs must follow gene names and
    // not positions in the input.
    EXPECT_EQ(*extended, *first);
  }
}

// The last argument of compute_profile_roc hands over an old pair vector for reuse. The result
// must equal one made from scratch, with nothing left over from the old contents.
TEST(ProfileRoc, PairListMadeInAnEarlierResultsMemoryIsTheSame) {
  // The room of a larger and of a smaller comparison, its stale pairs dropped either way.
  const Screen screen = screen_of(13, {"A", "B", "C", "D"});
  // In historical mode 30 genes in two clusters select 420 pairs and 6 genes select 12, against 30
  // for the screen itself. The old vector is thus once longer and once shorter than needed. The
  // class sizes, 210 and 225, then 6 and 9, differ, so neither call is refused.
  for (const std::size_t other_genes : {30u, 6u}) {
    const Screen other = screen_of(other_genes, {"A", "B"});
    for (const auto& config : {historical(5), scientific(5, true)}) {
      const auto fresh = compute_profile_roc_with_fresh_cancellation(screen.profiles, screen.assignments, config);
      auto earlier = compute_profile_roc_with_fresh_cancellation(other.profiles, other.assignments, config);
      ASSERT_TRUE(fresh && earlier);
      const auto reused = compute_profile_roc(screen.profiles, screen.assignments, config,
                                              AnalysisContext{CancelFlag{}, nullptr}, std::move(earlier->pairs));
      ASSERT_TRUE(reused);
      EXPECT_EQ(*reused, *fresh) << other_genes;
    }
  }
}

TEST(ProfileRoc, ScientificUniqueThresholdsAreTheSelectedCosines) {
  const Screen screen = screen_of(9, {"A", "B"});
  const auto result = compute_profile_roc_with_fresh_cancellation(screen.profiles, screen.assignments, scientific(3, true));
  ASSERT_TRUE(result);
  std::set<double> cosines;
  // Reading the cosine without a check relies on scientific mode selecting only pairs that have
  // one.
  for (const auto& pair : result->pairs) cosines.insert(*pair.cosine);
  // Equal cosines share a threshold, and the two added points are the infinite ends checked next.
  ASSERT_EQ(result->roc.size(), cosines.size() + 2);
  EXPECT_EQ(result->roc.front().threshold, -kInf);
  EXPECT_EQ(result->roc.back().threshold, kInf);
  EXPECT_EQ(result->auc, compute_roc_auc(result->roc));
  EXPECT_GE(result->auc, 0.0);
  EXPECT_LE(result->auc, 1.0);
}

TEST(ProfileRoc, PairBelowTheOverlapCountsOnlyInHistoricalMode) {
  // a-c share one position (below the overlap 2); every other pair shares two or three.
  const std::vector<GeneProfile> profiles = {
      {"a", {1.0, 2.0, kNone}}, {"b", {2.0, 1.0, 1.0}}, {"c", {kNone, 3.0, 1.0}},
      {"d", {1.0, 1.0, 1.0}},   {"e", {1.0, -1.0, 2.0}},
  };
  const GeneClusterAssignments clusters = {{"a", "A"}, {"b", "A"}, {"c", "A"}, {"d", "D"}, {"e", "E"}};

  // Historical: 3 positive and 7 negative pairs; all positives are selected, a-c without a cosine.
  const auto old_way = compute_profile_roc_with_fresh_cancellation(profiles, clusters, historical());
  ASSERT_TRUE(old_way) << old_way.error().message();
  ASSERT_EQ(old_way->pairs.size(), 6u);
  // In (first, second) order the positives are a-b, a-c and b-c, so a-c sits at index 1.
  EXPECT_EQ(old_way->pairs[1].first + old_way->pairs[1].second, "ac");
  EXPECT_FALSE(old_way->pairs[1].cosine);
  // The class counts cover only selected pairs with a cosine: three positives are selected, but
  // a-c drops out and 2 remain. The pair list still holds all six.
  EXPECT_EQ(old_way->positive_count, 2u);
  EXPECT_EQ(old_way->negative_count, 3u);
  EXPECT_EQ(old_way->roc.front().true_positive + old_way->roc.front().false_negative, 2u);

  // Scientific: a-c is neither counted nor selected: 2 positive pairs against 2 of 7 negatives.
  const auto new_way = compute_profile_roc_with_fresh_cancellation(profiles, clusters, scientific());
  ASSERT_TRUE(new_way);
  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(names_of(new_way->pairs, true), (Names{{"a", "b"}, {"b", "c"}}));
  EXPECT_EQ(new_way->negative_count, 2u);
}

// The counting and the selecting pass each walk all 24 * 23 / 2 = 276 pairs and report after 256
// and again for the last 20. The ROC pass reports each of its 21 thresholds.
TEST(ProfileRoc, ReportsEachPassInBatches) {
  // 24 genes: 276 pairs per pass, one batch of 256 and the rest.
  const Screen screen = screen_of(24, {"A", "B", "C"});
  RecordingSink sink;
  const auto result = compute_profile_roc(screen.profiles, screen.assignments, historical(), AnalysisContext{CancelFlag{}, &sink});
  ASSERT_TRUE(result);
  Lines expected = {
      "Started count_comparison_pairs 0/276",    "Advanced count_comparison_pairs 256/276",
      "Advanced count_comparison_pairs 276/276", "Finished count_comparison_pairs 276/276",
      "Started select_comparison_pairs 0/276",   "Advanced select_comparison_pairs 256/276",
      "Advanced select_comparison_pairs 276/276", "Finished select_comparison_pairs 276/276",
      "Started evaluate_roc 0/21",
  };
  for (int k = 1; k <= 21; ++k) expected.push_back("Advanced evaluate_roc " + std::to_string(k) + "/21");
  expected.push_back("Finished evaluate_roc 21/21");
  EXPECT_EQ(sink.lines(), expected);
}

TEST(ProfileRoc, CancellationWhileCountingEndsTheCall) {
  // Raised at the first batch, inside row 17 (pairs 256 to 261): the row finishes, the test before the
  // next row fails, the pending units are advanced and no Finished follows.
  const Screen screen = screen_of(24, {"A", "B", "C"});
  CancelFlag flag;
  RecordingSink sink([&](const AnalysisEvent& event) {
    if (std::holds_alternative<AnalysisEvent::Advanced>(event.value)) flag.raise();
  });
  // Rows 0 to 16 hold 23 + 22 + ... + 7 = 255 pairs and row 17 holds 6, which is why the last
  // report reads 261 and not 256 or 276.
  const auto result = compute_profile_roc(screen.profiles, screen.assignments, scientific(), AnalysisContext{flag, &sink});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "operation cancelled");
  EXPECT_EQ(sink.lines(), (Lines{"Started count_comparison_pairs 0/276", "Advanced count_comparison_pairs 256/276",
                                 "Advanced count_comparison_pairs 261/276"}));
}

// A class whose size equals the amount is taken whole and costs no random numbers. Only the other
// class uses the generator, and with two equal classes it is not touched.
TEST(BalancedPairSampling, DrawsOnlyForTheLargerClass) {
  const struct {
    std::array<std::uint64_t, 2> counts;
    std::uint64_t amount;
    std::size_t drawn_class;  // 2: none
  } cases[] = {{{5, 1000}, 5, 1}, {{1000, 5}, 5, 0}, {{7, 7}, 7, 2}};
  for (const auto& c : cases) {
    auto generator = platform::ChaCha20::from_seed(11);
    const auto ordinals = sample_balanced_profile_pairs(c.counts, c.amount, generator);
    for (std::size_t pair_class : {0u, 1u}) {
      const auto& list = ordinals[pair_class];
      ASSERT_EQ(list.size(), c.amount);
      EXPECT_TRUE(std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) == list.end());
      EXPECT_LT(list.back(), c.counts[pair_class]);
      if (pair_class != c.drawn_class) {
        // The list is strictly rising and has as many entries as the amount, so a last value of
        // amount - 1 leaves only 0, 1, 2 and so on without a gap.
        EXPECT_EQ(list.back(), c.amount - 1);
      }
    }
    // With no draw the generator is where it started.
    auto fresh = platform::ChaCha20::from_seed(11);
    EXPECT_EQ(generator.next_u32() == fresh.next_u32(), c.drawn_class == 2) << c.amount;
  }
}

// Compares the balanced sampler with platform::sample_distinct_indices, so that a faster way of
// drawing cannot change the selections. {200, 12800} has exactly 64 ordinals per pick, and {200,
// 12864} has 64 ordinals more in total. {4000, 2500} draws from the first class instead of the
// second.
TEST(BalancedPairSampling, DrawsWhatTheGeneralSamplerDraws) {
  // Classes a bit per ordinal covers (dense, at the bound, ranges not a multiple of 64) and classes
  // far larger than the amount; the draws, the picks and where the generator ends are all the same.
  const struct {
    std::array<std::uint64_t, 2> counts;
    std::uint64_t amount;
  } cases[] = {{{3, 100}, 3},     {{1, 64}, 1},       {{1, 65}, 1},         {{1, 128}, 1},
               {{129, 130}, 129}, {{200, 12800}, 200}, {{200, 12864}, 200}, {{5000, 40000}, 5000},
               {{4000, 2500}, 2500}, {{7, 7}, 7}};
  for (const std::uint64_t seed : {0u, 11u, 977u}) {
    for (const auto& c : cases) {
      auto generator = platform::ChaCha20::from_seed(seed);
      const auto ordinals = sample_balanced_profile_pairs(c.counts, c.amount, generator);
      auto reference = platform::ChaCha20::from_seed(seed);
      for (std::size_t pair_class : {0u, 1u}) {
        // The balanced sampler draws nothing for a class taken whole, so the reference must skip
        // it too, or the two generators would drift apart.
        if (c.counts[pair_class] == c.amount) continue;
        EXPECT_EQ(ordinals[pair_class], platform::sample_distinct_indices(reference, c.counts[pair_class], c.amount))
            << seed << " " << c.counts[0] << " " << c.counts[1] << " class " << pair_class;
      }
      // Equal next outputs show that both samplers used up the same amount of the random stream,
      // which matters to whatever draws after them.
      EXPECT_EQ(generator.next_u32(), reference.next_u32()) << seed << " " << c.counts[0] << " " << c.counts[1];
    }
  }
}

}  // namespace
}  // namespace profile_roc_test
}  // namespace tarvix::core
