/*
 * Checks infer_small_screen and its label and gene-position helpers on 2 x 2 plates small enough
 * to work the ratios out by hand. Builder functions make the plates, a shared gene map and a
 * configuration; a test runs the inference and compares its ratio lists, comparisons and
 * diagnostics with literal values. Two orders must be kept apart: the ratio lists come back sorted
 * by plate key, gene and position, while the values inside a comparison group follow dataset order
 * and then gene-map order. Expected comparisons are built with compare_groups_anova_tukey, so
 * those checks cover grouping, labels and order rather than the statistics.
 */
#include "core/inference/small_screen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/diagnostic_messages.hpp"

namespace tarvix::core {
namespace small_screen_test {
namespace {

using testing::messages_of;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Both texts are compared in full with the diagnostics, so a change of wording in the inference
// has to be repeated here.
constexpr const char* kOracleWarning = "historical small-screen inference requires oracle validation";
constexpr const char* kDenominatorWarning = "small-screen reference denominator is missing or zero";

// A 2 x 2 plate of source plate "P", values in row-major order.
Plate plate_of(std::string condition, std::optional<std::string> detail, std::string replicate,
               std::vector<std::optional<double>> values) {
  // Four values are expected, for (1,1), (1,2), (2,1) and (2,2); index 3 is therefore row 2,
  // column 2. Source plate and batch are fixed, which leaves condition, detail and replicate to
  // keep the keys within a dataset distinct.
  Plate plate;
  plate.key = PlateKey{ConditionId{std::move(condition)}, std::move(detail), SourcePlateId{"P"}, BatchId{"b1"},
                       ReplicateId{std::move(replicate)}};
  plate.dimensions = PlateDimensions{2, 2};
  plate.phenotype = "size";
  plate.values = std::move(values);
  return plate;
}

// Plates stay in the order given. Several tests list them out of key order, which is what tells
// dataset order from the sorted order of the ratio lists.
NormalizedDataset dataset_of(std::vector<Plate> plates) {
  NormalizedDataset dataset;
  dataset.data.phenotype = "size";
  dataset.data.plates = std::move(plates);
  return dataset;
}

// Rows and columns count from 1. The default source equals the one plate_of writes, so an entry
// applies to the test plates unless a test names another source.
GeneMapEntry gene_at(std::uint16_t row, std::uint16_t column, std::string gene, std::string source = "P") {
  return GeneMapEntry{std::move(source), row, column, std::move(gene), GenePositionKind::gene};
}

// WT at (1,1), g1 at (2,2) and (1,2) in this gene-map order, g2 at (2,1), and entries that map nothing.
std::vector<GeneMapEntry> gene_map() {
  // g1's entry for (2,2), value index 3, comes before its entry for (1,2), index 1, so gene-map
  // order and position order give different lists. The entries that map nothing differ in cause:
  // another source plate, a control or empty kind on a well that a gene also uses, and a row or
  // column 3 outside the plate.
  return {gene_at(2, 2, "g1"),
          gene_at(1, 1, "WT"),
          gene_at(1, 1, "g9", "Q"),
          GeneMapEntry{"P", 1, 1, "ctl", GenePositionKind::control},
          GeneMapEntry{"P", 2, 1, std::nullopt, GenePositionKind::empty},
          gene_at(3, 1, "g9"),
          gene_at(1, 3, "g9"),
          gene_at(1, 2, "g1"),
          gene_at(2, 1, "g2")};
}

// The alpha of 0.05 has to stay equal to the one in expected_comparison, or expected and actual
// comparisons would be made at different levels.
SmallScreenConfig config_of(SmallScreenControl reference, std::set<std::string> excluded = {},
                            AnalysisProfile profile = AnalysisProfile::scientific_v1) {
  return SmallScreenConfig{profile, std::move(reference), std::move(excluded), 0.05};
}

SmallScreenControl wild_type(std::string gene = "WT") { return {SmallScreenControl::WildType{std::move(gene)}}; }
SmallScreenControl control_condition(std::string condition) {
  return {SmallScreenControl::ControlCondition{std::move(condition)}};
}
// An absent detail and an empty one name different treatments, so the optional is handed on
// unchanged instead of being flattened to a string.
SmallScreenControl control_treatment(std::string condition, std::optional<std::string> detail) {
  return {SmallScreenControl::ControlTreatment{TreatmentKey{std::move(condition), std::move(detail)}}};
}

// The comparison the groups should get, computed the way the inference is expected to call it.
GroupInference expected_comparison(std::string key, LabelledGroups groups, std::string reference) {
  // Cache and diagnostics are local and dropped, since the tests check the inference's own
  // diagnostics separately. If the comparison fails, EXPECT_TRUE records it and the default
  // GroupInference lets the test go on to its remaining checks.
  StudentizedRangeQuantileCache cache;
  std::vector<Diagnostic> diagnostics;
  auto inference = compare_groups_anova_tukey(std::move(key), std::move(groups), reference, 0.05, diagnostics, cache);
  EXPECT_TRUE(inference);
  return inference.value_or(GroupInference{});
}

TEST(SmallScreenLabels, RenderTheConditionOrTheCompactPairWithJsonEscapes) {
  const struct {
    const char* condition;
    std::optional<std::string> detail;
    const char* label;
  } cases[] = {
      {"A", std::nullopt, "A"},
      {"A", "x", R"(["A","x"])"},
      {"A", "", R"(["A",""])"},
      {R"(say "hi")", std::nullopt, R"(say "hi")"},
      {R"(q"b\)", "line\nfeed", R"(["q\"b\\","line\nfeed"])"},
      {"c", std::string("\b\t\f\r\x01\x1f\x7f\xc3\xa9", 9), "[\"c\",\"\\b\\t\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_small_screen_label_pair(c.condition, c.detail), c.label) << c.label;
}

TEST(SmallScreenGenePositions, KeepGeneEntriesOfThePlateWithAValueInGeneMapOrder) {
  // Value index 2, position (2,1), is absent, which is what drops g2 from the result.
  const Plate plate = plate_of("A", std::nullopt, "r1", {1.0, 2.0, std::nullopt, 4.0});
  std::vector<GeneMapEntry> entries = gene_map();
  entries.push_back(gene_at(2, 2, "g1"));  // listed twice: counted twice
  const PlateGeneValues positions = map_plate_positions_to_genes(plate, entries);
  // g2 sits where the plate has no value; g9, ctl and the empty entry map nothing.
  const PlateGeneValues expected = {
      {"WT", {{0, 1.0}}},
      {"g1", {{3, 4.0}, {1, 2.0}, {3, 4.0}}},
  };
  EXPECT_EQ(positions, expected);
}

// Pins the order of the checks: the dataset is validated first, then alpha. A caller with both
// faults gets the data error.
TEST(SmallScreenInference, RefusesInvalidDataBeforeABadAlpha) {
  const NormalizedDataset valid = dataset_of({plate_of("A", std::nullopt, "r1", {1.0, 2.0, 3.0, 4.0})});
  // The interval is open, so 0 and 1 themselves are refused. NaN fails both bounds as well, and a
  // check written as alpha <= 0 || alpha >= 1 would let it through.
  for (const double alpha : {0.0, 1.0, nan}) {
    SmallScreenConfig config = config_of(wild_type());
    config.alpha = alpha;
    const auto result = infer_small_screen(valid, gene_map(), config);
    ASSERT_FALSE(result) << alpha;
    EXPECT_EQ(result.error().message(), "invalid configuration: alpha must lie strictly between zero and one");
  }

  const NormalizedDataset non_finite = dataset_of({plate_of("A", std::nullopt, "r1", {1.0, inf, 3.0, 4.0})});
  // The expected error comes from the validator itself, so the later equality shows that the
  // inference hands it on unaltered.
  const auto expected_error = validate_dataset_data(non_finite.data);
  ASSERT_FALSE(expected_error);
  EXPECT_EQ(expected_error.error().kind(), ErrorKind::UndefinedStatistic);
  // The valid alpha shows that the data alone is refused; the zero shows that the data error still
  // wins when alpha is bad too.
  for (const double alpha : {0.05, 0.0}) {
    SmallScreenConfig config = config_of(wild_type());
    config.alpha = alpha;
    const auto result = infer_small_screen(non_finite, gene_map(), config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected_error.error());
  }
}

TEST(SmallScreenInference, OnlyTheCompatibilityProfileStartsWithTheOracleWarning) {
  const NormalizedDataset dataset = dataset_of({plate_of("A", std::nullopt, "r1", {1.0, 2.0, 3.0, 4.0})});
  const struct {
    AnalysisProfile profile;
    std::vector<std::string> messages;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, {kOracleWarning}},
      {AnalysisProfile::scientific_v1, {}},
      {AnalysisProfile::scientific_v2, {}},
  };
  for (const auto& c : cases) {
    // With an empty gene map no gene is mapped, so no denominator or comparison warning can mix
    // with the profile's own message.
    const auto result = infer_small_screen(dataset, {}, config_of(wild_type(), {}, c.profile));
    ASSERT_TRUE(result);
    EXPECT_EQ(messages_of(result->diagnostics), c.messages);
    EXPECT_EQ(result->config.profile, c.profile);
  }
}

TEST(SmallScreenInference, WildTypeRatiosPerPlateAndGroupsOfGenesPerTreatment) {
  // Dataset order B/x, A r2, A r1: the ratio lists come back in plate-key order.
  const NormalizedDataset dataset = dataset_of({plate_of("B", "x", "r1", {1.0, 2.0, 3.0, 5.0}),
                                                plate_of("A", std::nullopt, "r2", {4.0, 4.0, 8.0, 12.0}),
                                                plate_of("A", std::nullopt, "r1", {2.0, 4.0, 6.0, 8.0})});
  const SmallScreenConfig config = config_of(wild_type(), {}, AnalysisProfile::quorvane_compatible_v1);
  const auto result = infer_small_screen(dataset, gene_map(), config);
  ASSERT_TRUE(result);
  // These references point into the dataset and name its plates by their place there; the expected
  // lists below are in key order instead: A r1, A r2, B/x.
  const PlateKey& b = dataset.data.plates[0].key;
  const PlateKey& a2 = dataset.data.plates[1].key;
  const PlateKey& a1 = dataset.data.plates[2].key;

  // The wild type's own mean is never an aggregate ratio.
  const std::vector<SmallScreenAggregateRatio> aggregates = {
      {a1, "g1", 3.0}, {a1, "g2", 3.0}, {a2, "g1", 2.0}, {a2, "g2", 2.0}, {b, "g1", 3.5}, {b, "g2", 3.0}};
  // For A r1 the wild type is 2 and g1 averages (4 + 8) / 2 = 6, giving 3; for A r2 it is 4
  // against (4 + 12) / 2 = 8, giving 2.
  EXPECT_EQ(result->aggregate_ratios, aggregates);
  // Positions by row and column within a gene, whatever the gene-map order; the wild type's included.
  const std::vector<SmallScreenObservationRatio> observations = {
      {a1, "WT", {1, 1}, 1.0}, {a1, "g1", {1, 2}, 2.0}, {a1, "g1", {2, 2}, 4.0}, {a1, "g2", {2, 1}, 3.0},
      {a2, "WT", {1, 1}, 1.0}, {a2, "g1", {1, 2}, 1.0}, {a2, "g1", {2, 2}, 3.0}, {a2, "g2", {2, 1}, 2.0},
      {b, "WT", {1, 1}, 1.0},  {b, "g1", {1, 2}, 2.0},  {b, "g1", {2, 2}, 5.0},  {b, "g2", {2, 1}, 3.0}};
  EXPECT_EQ(result->observation_ratios, observations);

  // Within a group: plates in dataset order, then positions in gene-map order.
  const std::vector<GroupInference> inference = {
      expected_comparison("A", {{"WT", {1.0, 1.0}}, {"g1", {3.0, 1.0, 4.0, 2.0}}, {"g2", {2.0, 3.0}}}, "WT"),
      expected_comparison(R"(["B","x"])", {{"WT", {1.0}}, {"g1", {5.0, 2.0}}, {"g2", {3.0}}}, "WT"),
  };
  // In group A the r2 plate comes first because the dataset lists it first. Its g1 values 12 and 4
  // over 4 give 3 and 1, then r1 adds 8 / 2 = 4 and 4 / 2 = 2.
  EXPECT_EQ(result->inference, inference);
  // Pairs run (0,1), (0,2), (1,2) over the labels WT, g1, g2, so the first contains the wild type
  // and the last is g1 against g2.
  EXPECT_TRUE(result->inference[0].comparisons[0].involves_reference);
  EXPECT_FALSE(result->inference[0].comparisons[2].involves_reference);
  EXPECT_EQ(messages_of(result->diagnostics), std::vector<std::string>{kOracleWarning});
  EXPECT_EQ(result->config, config);
}

TEST(SmallScreenInference, WildTypeMissingOrZeroWarnsForEveryGeneOfThePlate) {
  // The three plates make the wild type absent, zero and negative zero; the last compares equal to
  // zero and has to be treated alike.
  const NormalizedDataset dataset = dataset_of({plate_of("A", std::nullopt, "r1", {std::nullopt, 2.0, 3.0, 4.0}),
                                                plate_of("A", std::nullopt, "r2", {0.0, 2.0, 3.0, 4.0}),
                                                plate_of("A", std::nullopt, "r3", {-0.0, 2.0, 3.0, 4.0})});
  const struct {
    std::set<std::string> excluded;
    std::size_t warnings_per_plate[3];
  } cases[] = {
      // Without a wild-type value the plate's own wild-type entry is not mapped; a zero one is, and warns.
      {{}, {2, 3, 3}},
      {{"g2"}, {1, 2, 2}},
  };
  for (const auto& c : cases) {
    const auto result = infer_small_screen(dataset, gene_map(), config_of(wild_type(), c.excluded));
    ASSERT_TRUE(result);
    // One index runs through the diagnostics of the three plates, so their order by plate is
    // checked along with their number. The size check after the loops then rules out extra ones.
    std::size_t next = 0;
    for (std::size_t plate = 0; plate < 3; ++plate) {
      for (std::size_t i = 0; i < c.warnings_per_plate[plate]; ++i, ++next) {
        ASSERT_LT(next, result->diagnostics.size());
        const Diagnostic& d = result->diagnostics[next];
        EXPECT_EQ(d.code, DiagnosticCode::INVALID_DENOMINATOR);
        EXPECT_EQ(d.severity, DiagnosticSeverity::warning);
        EXPECT_EQ(d.message, kDenominatorWarning);
        EXPECT_EQ(d.plate, dataset.data.plates[plate].key);
        EXPECT_FALSE(d.path || d.coordinate);
      }
    }
    EXPECT_EQ(result->diagnostics.size(), next);
    for (const auto& ratio : result->aggregate_ratios) EXPECT_FALSE(ratio.ratio) << ratio.gene;
    for (const auto& ratio : result->observation_ratios) EXPECT_FALSE(ratio.ratio) << ratio.gene;
    for (const auto& ratio : result->aggregate_ratios) EXPECT_FALSE(c.excluded.contains(ratio.gene));
    // With no ratio present there is nothing to compare, and the exact diagnostic count shows that
    // this passes without a warning of its own.
    EXPECT_TRUE(result->inference.empty());
  }
}

// Exclusion applies to what is reported, not to the denominator: plate r1 still divides g1's mean
// of 6 by the wild type's 2. The group is then compared without its reference label, and no
// diagnostic is raised for that.
TEST(SmallScreenInference, AnExcludedWildTypeStillSuppliesDenominatorsButFormsNoGroup) {
  const NormalizedDataset dataset = dataset_of({plate_of("A", std::nullopt, "r1", {2.0, 4.0, 6.0, 8.0}),
                                                plate_of("A", std::nullopt, "r2", {4.0, 4.0, 8.0, 12.0})});
  const auto result = infer_small_screen(dataset, gene_map(), config_of(wild_type(), {"WT"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->aggregate_ratios.size(), 4u);
  EXPECT_EQ(result->aggregate_ratios[0].ratio, 3.0);
  for (const auto& ratio : result->observation_ratios) EXPECT_NE(ratio.gene, "WT");
  ASSERT_EQ(result->inference.size(), 1u);
  EXPECT_EQ(result->inference[0].labels, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(result->diagnostics.empty());
}

TEST(SmallScreenInference, ControlConditionComparesTreatmentsPerGene) {
  // Only C without a detail is a reference plate; C/x is a treatment of its own.
  const NormalizedDataset dataset = dataset_of({plate_of("D", std::nullopt, "r1", {3.0, 6.0, 9.0, 12.0}),
                                                plate_of("C", "x", "r1", {2.0, 4.0, 6.0, 8.0}),
                                                plate_of("C", std::nullopt, "r1", {1.0, 2.0, 3.0, 4.0})});
  const auto result = infer_small_screen(dataset, gene_map(), config_of(control_condition("C")));
  ASSERT_TRUE(result);
  const PlateKey& d = dataset.data.plates[0].key;
  const PlateKey& cx = dataset.data.plates[1].key;
  const PlateKey& c = dataset.data.plates[2].key;
  // With one reference plate, the reference plate's own ratios are 1.
  const std::vector<SmallScreenAggregateRatio> aggregates = {{c, "WT", 1.0},  {c, "g1", 1.0},  {c, "g2", 1.0},
                                                             {cx, "WT", 2.0}, {cx, "g1", 2.0}, {cx, "g2", 2.0},
                                                             {d, "WT", 3.0},  {d, "g1", 3.0},  {d, "g2", 3.0}};
  // The reference plate has g1 mean (2 + 4) / 2 = 3. C/x has (4 + 8) / 2 = 6, ratio 2, and D has
  // (6 + 12) / 2 = 9, ratio 3. Under a control condition the wild type is an ordinary gene, so it
  // is listed too.
  EXPECT_EQ(result->aggregate_ratios, aggregates);
  ASSERT_EQ(result->observation_ratios.size(), 12u);
  // Four positions per plate put C/x at indices 4 to 7, with its WT at 4 and g1 at (1,2) next. The
  // single value 4 is divided by the reference mean 3, not by the reference value at the same
  // position.
  EXPECT_EQ(result->observation_ratios[5], (SmallScreenObservationRatio{cx, "g1", {1, 2}, 4.0 / 3.0}));

  // WT and g2 hold one value per treatment: no residual variance.
  const std::vector<GroupInference> inference = {expected_comparison(
      "g1", {{"C", {4.0 / 3.0, 2.0 / 3.0}}, {"D", {4.0, 2.0}}, {R"(["C","x"])", {8.0 / 3.0, 4.0 / 3.0}}}, "C")};
  EXPECT_EQ(result->inference, inference);
  EXPECT_EQ(messages_of(result->diagnostics),
            (std::vector<std::string>{"ANOVA/Tukey skipped for WT: no residual variance",
                                      "ANOVA/Tukey skipped for g2: no residual variance"}));
}

TEST(SmallScreenInference, ReferenceMeansAveragePlateMeansOverTheReferencePlates) {
  // Two reference plates of C/x: g1 plate means 3 and 6, reference mean 4.5; g2's reference mean is 0.
  const NormalizedDataset dataset = dataset_of({plate_of("C", "x", "r1", {1.0, 2.0, 0.0, 4.0}),
                                                plate_of("C", "x", "r2", {1.0, 4.0, 0.0, 8.0}),
                                                plate_of("E", std::nullopt, "r1", {1.0, 9.0, 5.0, 9.0})});
  const auto result = infer_small_screen(dataset, gene_map(), config_of(control_treatment("C", "x"), {"WT"}));
  ASSERT_TRUE(result);
  const std::vector<SmallScreenAggregateRatio> aggregates = {
      {dataset.data.plates[0].key, "g1", 3.0 / 4.5}, {dataset.data.plates[0].key, "g2", std::nullopt},
      {dataset.data.plates[1].key, "g1", 6.0 / 4.5}, {dataset.data.plates[1].key, "g2", std::nullopt},
      {dataset.data.plates[2].key, "g1", 2.0},       {dataset.data.plates[2].key, "g2", std::nullopt}};
  // E has g1 mean 9, and 9 / 4.5 = 2. The zero denominator for g2 leaves its ratio absent on the
  // three plates, the reference plates included, and warns once for each plate rather than once
  // for the gene.
  EXPECT_EQ(result->aggregate_ratios, aggregates);
  ASSERT_EQ(result->diagnostics.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result->diagnostics[i].message, kDenominatorWarning);
    EXPECT_EQ(result->diagnostics[i].plate, dataset.data.plates[i].key);
  }
}

TEST(SmallScreenInference, NoReferencePlateLeavesEveryRatioAbsentButListsEveryPosition) {
  const NormalizedDataset dataset = dataset_of({plate_of("C", "x", "r1", {1.0, 2.0, 3.0, 4.0}),
                                                plate_of("C", std::nullopt, "r1", {1.0, 2.0, 3.0, 4.0})});
  // Neither (C, no detail) nor (C, "x") is (C, ""): an empty detail is a detail of its own.
  const auto result = infer_small_screen(dataset, gene_map(), config_of(control_treatment("C", ""), {"g2"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->diagnostics.size(), 4u);  // WT and g1 on each plate
  EXPECT_EQ(result->aggregate_ratios.size(), 4u);
  // Each plate contributes WT at one position and g1 at two, so two plates give six rows. An
  // absent denominator empties the ratio but keeps the row.
  EXPECT_EQ(result->observation_ratios.size(), 6u);
  for (const auto& ratio : result->aggregate_ratios) EXPECT_FALSE(ratio.ratio);
  for (const auto& ratio : result->observation_ratios) EXPECT_FALSE(ratio.ratio);
  EXPECT_TRUE(result->inference.empty());
}

TEST(SmallScreenInference, AnOverflowingQuotientIsAbsentWithoutAWarning) {
  const NormalizedDataset dataset = dataset_of({plate_of("A", std::nullopt, "r1", {1e-300, 1e300, 1.0, 2.0})});
  const auto result = infer_small_screen(dataset, gene_map(), config_of(wild_type()));
  ASSERT_TRUE(result);
  // The one warning is the comparison's, over one value per gene.
  EXPECT_EQ(messages_of(result->diagnostics),
            std::vector<std::string>{"ANOVA/Tukey skipped for A: no residual variance"});
  const std::vector<SmallScreenObservationRatio> observations = {
      {dataset.data.plates[0].key, "WT", {1, 1}, 1.0},
      {dataset.data.plates[0].key, "g1", {1, 2}, std::nullopt},
      {dataset.data.plates[0].key, "g1", {2, 2}, 2.0 / 1e-300},
      {dataset.data.plates[0].key, "g2", {2, 1}, 1.0 / 1e-300}};
  // 1e300 / 1e-300 would be 1e600, beyond the largest double of about 1.8e308, so that ratio is
  // absent, while 2 / 1e-300 = 2e300 still fits. The denominator is valid here, which is why no
  // denominator warning appears.
  EXPECT_EQ(result->observation_ratios, observations);
  EXPECT_FALSE(result->aggregate_ratios[0].ratio);  // g1's mean over a tiny wild type overflows too
}

// Treatments must be told apart by condition and detail, not by the rendered label. Here two
// different treatments render to the same text, and grouping by label would pool their four
// values.
TEST(SmallScreenInference, ATreatmentSpeltLikeARenderedPairIsNotMergedWithThatPair) {
  const std::string spelt_like_pair = R"(["A","x"])";
  const NormalizedDataset dataset = dataset_of({plate_of(spelt_like_pair, std::nullopt, "r1", {1.0, 5.0, 1.0, 7.0}),
                                                plate_of("A", "x", "r1", {1.0, 2.0, 1.0, 3.0}),
                                                plate_of("B", std::nullopt, "r1", {1.0, 3.0, 1.0, 5.0})});
  const auto result = infer_small_screen(dataset, gene_map(), config_of(control_treatment("A", "x")));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->inference.size(), 1u);
  const GroupInference& g1 = result->inference[0];
  EXPECT_EQ(g1.key, "g1");
  // Equal labels stand in condition order; each treatment keeps its own two values.
  EXPECT_EQ(g1.labels, (std::vector<std::string>{"B", spelt_like_pair, spelt_like_pair}));
  ASSERT_EQ(g1.comparisons.size(), 3u);
  const struct {
    double mean_difference;
    bool involves_reference;
  } pairs[] = {{0.6, true}, {-0.8, false}, {-1.4, true}};
  // The reference mean of g1 is (2 + 3) / 2 = 2.5, so the group means are 1.6 for B, 1.0 for the
  // real pair and 2.4 for the look-alike. Differences are first minus second: 0.6, -0.8 and -1.4.
  // The reference flag follows the real pair, although both carry the same label.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g1.comparisons[i].first_n, 2u) << i;
    EXPECT_EQ(g1.comparisons[i].second_n, 2u) << i;
    EXPECT_NEAR(g1.comparisons[i].mean_difference, pairs[i].mean_difference, 1e-12) << i;
    EXPECT_EQ(g1.comparisons[i].involves_reference, pairs[i].involves_reference) << i;
  }
}

}  // namespace
}  // namespace small_screen_test
}  // namespace tarvix::core
