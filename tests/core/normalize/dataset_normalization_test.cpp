/*
 * Runs dataset normalization end to end and checks its output values, reports, diagnostics, errors
 * and progress events. Most tests use plates with one constant inside and another in the edge
 * band, so medians and scale factors can be worked out by hand; a seeded pseudo-random screen
 * serves the comparison between thread counts. Data goes from a plate builder into an
 * ImportedDataset, through one of the entry points together with a configuration, and comes back
 * as a run or an error. The tests share helpers but no mutable state. Where cases sit in a table,
 * a failed ASSERT in the test body also skips the remaining rows.
 */
#include "core/normalize/dataset_normalization.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/normalize/plate_builder.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::core {
namespace dataset_normalization_test {
namespace {

using testing::build_plate;
using testing::plate_key;
using testing::RecordingSink;
using testing::run_in_pool;
using testing::value_of;

// With edge_test false the edge correction is switched off, so expected values depend on median
// scaling alone. With true the configuration keeps its default edge method.
NormalizationConfig settings_for(AnalysisProfile profile, bool edge_test = false) {
  NormalizationConfig settings;
  settings.profile = profile;
  if (!edge_test) settings.edge_effect_method = EdgeEffectMethod::disabled_no_correction;
  return settings;
}

// The vector's order matters: tests index result plates and reports by it, and it decides which
// plate's error is returned.
ImportedDataset dataset_of(std::vector<Plate> plates) { return ImportedDataset{DatasetData{"size", std::move(plates)}}; }

// An 8 x 12 plate with `interior` inside and `edge` in the edge band.
Plate banded_plate(PlateKey key, std::optional<double> interior, std::optional<double> edge) {
  // Coordinates count from 1, so rows 3 to 6 and columns 3 to 10 leave two wells on every side: 4
  // x 8 = 32 interior wells and 96 - 32 = 64 edge wells. The expected medians and diagnostic
  // counts below rely on these numbers.
  return build_plate(std::move(key), 8, 12, [=](int row, int column) {
    return row >= 3 && row <= 6 && column >= 3 && column <= 10 ? interior : edge;
  });
}

// Holds no zeros and no gaps, so no zero policy applies. Every call builds an equal dataset, which
// lets tests compare against a fresh one.
ImportedDataset small_dataset() {
  return dataset_of({banded_plate(plate_key("a"), 10.0, 4.0), banded_plate(plate_key("b"), 20.0, 6.0),
                     banded_plate(plate_key("c"), 5.0, 5.0)});
}

// The order of checks is proved by giving inputs that break two rules at once and looking at which
// error comes back. NaN alpha with infinite max_value must name alpha, and a duplicated plate must
// win over whatever the settings contain.
TEST(DatasetNormalization, ChecksTheDatasetThenEdgeAlphaThenMaxValue) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const char* alpha_message = "invalid configuration: edge_alpha must be in [0,1]";
  const char* max_message = "invalid configuration: max_value must be finite";
  const struct {
    double alpha;
    std::optional<double> max_value;
    const char* message;  // empty: succeeds
  } cases[] = {
      {-0.0001, std::nullopt, alpha_message}, {1.0001, std::nullopt, alpha_message}, {nan, std::nullopt, alpha_message},
      {0.0, std::nullopt, ""},                {1.0, std::nullopt, ""},               {0.5, inf, max_message},
      {0.5, -inf, max_message},               {0.5, nan, max_message},               {0.5, -5.0, ""},
      {nan, inf, alpha_message},
  };
  for (const auto& c : cases) {
    NormalizationConfig settings = settings_for(AnalysisProfile::scientific_v1, true);
    settings.edge_alpha = c.alpha;
    settings.max_value = c.max_value;
    const auto run = normalize_dataset_uncancellable(small_dataset(), settings);
    if (*c.message == '\0') {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a run that holds a value.
      EXPECT_TRUE(run.has_value()) << run.error().message();
    } else {
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error().message(), c.message) << c.alpha;
    }

    // Repeats the first plate, key included. The same Metadata error is expected for valid and
    // invalid settings alike, which places this check ahead of both configuration checks.
    ImportedDataset duplicated = small_dataset();
    duplicated.data.plates.push_back(duplicated.data.plates[0]);
    const auto refused = normalize_dataset_uncancellable(std::move(duplicated), settings);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Metadata);
  }
}

TEST(DatasetNormalization, ProfileDecidesWhetherReclassifiedZerosCountForTheReferenceMedian) {
  // Two replicates: A has zeros in its edge band where B has 4. Counting A's zeros, the values are
  // 64 zeros, 64 fours and 64 tens (median 4); without them 64 fours and 64 tens (median 7).
  const struct {
    AnalysisProfile profile;
    double median;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, 4.0},
      {AnalysisProfile::scientific_v1, 7.0},
      {AnalysisProfile::scientific_v2, 7.0},
  };
  for (const auto& c : cases) {
    const ImportedDataset dataset = dataset_of({banded_plate(plate_key("x", "p1", "b1", "A"), 10.0, 0.0),
                                                banded_plate(plate_key("x", "p1", "b2", "B"), 10.0, 4.0)});
    const auto run = normalize_dataset_uncancellable(dataset, settings_for(c.profile));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    ASSERT_EQ(run->reports.size(), 2u);
    // The reference median belongs to the dataset, so both plates report the same number.
    EXPECT_EQ(run->reports[0].dataset_median, c.median);
    EXPECT_EQ(run->reports[1].dataset_median, c.median);
    // One diagnostic for each of A's 64 edge zeros. The count is the same for every profile: the
    // profile changes what enters the median, not which zeros are reclassified.
    EXPECT_EQ(run->diagnostics.size(), 64u);
    const Plate& a = run->dataset.data.plates[0];
    const Plate& b = run->dataset.data.plates[1];
    EXPECT_EQ(value_of(a, 1, 1), std::nullopt);
    EXPECT_EQ(value_of(a, 4, 4), 10.0 * (c.median / 10.0));
    // B's edge shows which median a plate is divided by. Over the whole plate B has 64 fours and
    // 32 tens, median 4, yet the divisor is the interior's 10. With a reference of 4 the well
    // becomes 4 x 0.4 = 1.6. The expectation keeps the form value x (median / 10) because the
    // comparison is exact and another order of operations could round differently.
    EXPECT_EQ(value_of(b, 1, 1), 4.0 * (c.median / 10.0));
  }
}

// A dataset without plates and one whose only plate is blank must fail alike. The blank plate also
// lacks interior values, so getting the median message shows that the reference is computed before
// plates are judged one by one.
TEST(DatasetNormalization, FailsWithoutAReferenceMedian) {
  const struct {
    AnalysisProfile profile;
    const char* message;
  } cases[] = {
      {AnalysisProfile::quorvane_compatible_v1, "undefined statistic: dataset reference median is undefined"},
      {AnalysisProfile::scientific_v1, "undefined statistic: dataset reference median is undefined after zero policy"},
  };
  for (const auto& c : cases) {
    // Elements of an initializer list are const; the by-value loop variable is a copy that can be
    // moved from.
    for (auto dataset : {dataset_of({}), dataset_of({banded_plate(plate_key("a"), std::nullopt, std::nullopt)})}) {
      const auto run = normalize_dataset_uncancellable(std::move(dataset), settings_for(c.profile));
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error().message(), c.message);
    }
  }
}

// Two plates fail for different reasons and the table swaps them. With eight threads the later one
// may fail first in time, so the error has to be picked by position in the dataset, not by
// completion.
TEST(DatasetNormalization, FirstFailingPlateInDatasetOrderWinsWhateverThePool) {
  const Plate good = banded_plate(plate_key("a"), 10.0, 4.0);
  const Plate odd_size = build_plate(plate_key("b"), 8, 13, [](int, int) { return 1.0; });
  // Has edge values but no interior ones, so it passes the size check and fails only on the
  // interior count.
  const Plate empty_interior = banded_plate(plate_key("c"), std::nullopt, 4.0);
  const struct {
    std::vector<Plate> plates;
    const char* message;
  } cases[] = {
      {{good, odd_size, empty_interior}, "coordinate error: unsupported dimensions 8x13"},
      {{good, empty_interior, odd_size},
       "insufficient data: plate PlateKey { condition: ConditionId(\"c\"), detail: None, source_plate: "
       "SourcePlateId(\"p1\"), batch: BatchId(\"b1\"), replicate: ReplicateId(\"r1\") } has fewer than two valid "
       "interior values"},
  };
  for (const auto& c : cases) {
    // The case's plates are copied into a new dataset for each run, so the table stays intact for
    // the second thread count.
    for (const std::size_t threads : {1u, 8u}) {
      const auto run = run_in_pool(threads, [&] {
        return normalize_dataset_uncancellable(dataset_of(c.plates), settings_for(AnalysisProfile::scientific_v1));
      });
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error().message(), c.message) << threads;
    }
  }
}

// Pins the exact event sequence, including that the plate step counts up one plate at a time. The
// second run, without a sink, must give the same data, reports and diagnostics, so reporting
// cannot influence results.
TEST(DatasetNormalization, ReportsItsThreeStepsOnlyToASink) {
  RecordingSink sink;
  const auto reported = normalize_dataset(small_dataset(), settings_for(AnalysisProfile::quorvane_compatible_v1),
                                          AnalysisContext{CancelFlag{}, &sink});
  ASSERT_TRUE(reported.has_value()) << reported.error().message();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "Started prepare_normalisation 0",
                              "Finished prepare_normalisation 0",
                              "Started normalise_plates 0/3",
                              "Advanced normalise_plates 1/3",
                              "Advanced normalise_plates 2/3",
                              "Advanced normalise_plates 3/3",
                              "Finished normalise_plates 3/3",
                              "Started validate_normalised_data 0",
                              "Finished validate_normalised_data 0",
                          }));

  const auto silent = normalize_dataset(small_dataset(), settings_for(AnalysisProfile::quorvane_compatible_v1),
                                        AnalysisContext{});
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->dataset, reported->dataset);
  EXPECT_EQ(silent->reports, reported->reports);
  EXPECT_EQ(silent->diagnostics, reported->diagnostics);
}

TEST(DatasetNormalization, CancellationWinsOverPlateErrorsAndEndsTheStepUnfinished) {
  const struct {
    const char* raise_on;  // the event line that raises the flag
    const char* unfinished_step;
  } cases[] = {
      {"Started prepare_normalisation 0", "prepare_normalisation"},
      {"Started normalise_plates 0/2", "normalise_plates"},
      {"Advanced normalise_plates 1/2", "normalise_plates"},
      {"Started validate_normalised_data 0", "validate_normalised_data"},
  };
  for (const auto& c : cases) {
    // A new flag per case, because the callback raises it. The raise happens while the run is
    // under way, so the run has to notice a change made after it started.
    CancelFlag cancel;
    RecordingSink sink([&](const AnalysisEvent& event) {
      if (RecordingSink::describe(event) == c.raise_on) cancel.raise();
    });
    // The first plate fails on its own, before the second one advances the step on a pool of one;
    // once the flag is raised the run reports the cancellation, not that plate's error.
    ImportedDataset dataset = dataset_of({build_plate(plate_key("b"), 8, 13, [](int, int) { return 1.0; }),
                                          banded_plate(plate_key("a"), 10.0, 4.0)});
    // With the 8x13 plate still present the run would end with that plate's error before
    // validation starts, and the flag would not be raised. The remaining plate normalizes cleanly
    // up to that step.
    if (std::string(c.unfinished_step) == "validate_normalised_data")
      dataset.data.plates.erase(dataset.data.plates.begin());
    const auto run = run_in_pool(1, [&] {
      return normalize_dataset(std::move(dataset), settings_for(AnalysisProfile::scientific_v1),
                               AnalysisContext{cancel, &sink});
    });
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "operation cancelled") << c.raise_on;
    // rfind with position 0 can match only at the start of the line, so this says that no line
    // begins with "Finished" and the step's name. A prefix is used because counts such as 1/2 may
    // follow.
    for (const auto& line : sink.lines())
      EXPECT_NE(line.rfind("Finished " + std::string(c.unfinished_step), 0), 0u) << c.raise_on;
  }
}

// Uses one zero, one absent coordinate and a low cap so that several diagnostics arise in a single
// run, then checks that everything except the values is carried over unchanged.
TEST(DatasetNormalization, KeepsSettingsAndPlateIdentityAndOrdersDiagnostics) {
  NormalizationConfig settings = settings_for(AnalysisProfile::scientific_v2, true);
  settings.numeric.absolute_tolerance = 0.25;
  settings.edge_alpha = 0.2;
  settings.edge_intersection = EdgeIntersection::geometric_blend;
  settings.undefined_edge = UndefinedEdgePolicy::skip_correction;
  settings.max_value = 2.0;

  Plate a = banded_plate(plate_key("x", "p1", "b1", "A"), 10.0, std::nullopt);
  a.values[0] = 0.0;
  // One flag per well of the 8 x 12 plate. The absent coordinate also holds no value, and the
  // flags must come through normalization as they are.
  a.coordinate_present.assign(96, true);
  a.coordinate_present[1] = false;
  a.values[1].reset();
  a.provenance = Provenance{"plates/a.tsv", 123, 456};
  Plate b = banded_plate(plate_key("x", "p1", "b2", "B"), 10.0, std::nullopt);
  // Gives the other replicate a nonzero value in the same well as A's zero, which is what makes
  // that zero count as mixed. It also gives B its only edge value.
  b.values[0] = 5.0;
  const ImportedDataset imported = dataset_of({a, b});

  const auto run = normalize_dataset_uncancellable(imported, settings);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // The settings are recorded twice, in the normalized dataset and in the run, and both copies
  // must equal the full configuration passed in.
  EXPECT_EQ(run->dataset.normalization, settings);
  EXPECT_EQ(run->configuration, settings);
  EXPECT_EQ(run->dataset.origin, NormalizedOrigin::direct);
  ASSERT_EQ(run->dataset.data.plates.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Plate& before = imported.data.plates[i];
    const Plate& after = run->dataset.data.plates[i];
    EXPECT_EQ(after.key, before.key);
    EXPECT_EQ(after.dimensions, before.dimensions);
    EXPECT_EQ(after.phenotype, before.phenotype);
    EXPECT_EQ(after.coordinate_present, before.coordinate_present);
    EXPECT_EQ(after.provenance, before.provenance);
    EXPECT_EQ(run->reports[i].plate, before.key);
  }
  // Code and replicate are enough to identify an entry, since the plates are told apart by
  // replicate A and B. The order is part of the check. Each plate gets a single CAPPED_OBSERVATION
  // although all 32 of its interior wells exceed the cap.
  std::vector<std::pair<DiagnosticCode, std::string>> diagnostics;
  for (const auto& diagnostic : run->diagnostics) diagnostics.emplace_back(diagnostic.code, diagnostic.plate->replicate.text);
  // A's zero at (1, 1) is reclassified; the edge tests see no edge value but B's 5; every interior
  // value scales to 10 x (10 / 10) = 10 > 2.
  EXPECT_EQ(diagnostics, (std::vector<std::pair<DiagnosticCode, std::string>>{
                             {DiagnosticCode::MIXED_ZERO_MISSING, "A"},
                             {DiagnosticCode::EDGE_TEST_UNDEFINED, "A"},
                             {DiagnosticCode::CAPPED_OBSERVATION, "A"},
                             {DiagnosticCode::CAPPED_OBSERVATION, "B"},
                         }));
}

TEST(DatasetNormalization, ImportedArtifactNormalizesACopyUnlessAlreadyCancelled) {
  const ImportedDataset imported = small_dataset();
  const NormalizationConfig settings = settings_for(AnalysisProfile::scientific_v1, true);

  RecordingSink sink;
  AnalysisContext cancelled{CancelFlag{}, &sink};
  // Raised before the call, so the refusal must come before the first event: the sink has to stay
  // empty.
  cancelled.cancel.raise();
  const auto refused = normalize_imported_artifact(imported, settings, cancelled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(sink.lines().empty());

  const auto run = normalize_imported_artifact(imported, settings, AnalysisContext{});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(imported, small_dataset());
  const auto direct = normalize_dataset_uncancellable(small_dataset(), settings);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(run->dataset, direct->dataset);
  // Keeps the unchanged-input check meaningful by requiring that normalization altered something.
  // The dataset median is 5 here, so plate a's interior of 10 is scaled by 5 / 10.
  EXPECT_NE(run->dataset.data, imported.data);
}

// A screen of mixed sizes with replicate groups of three, sparse zeros and gaps, and plates whose
// edges drift from their interiors.
ImportedDataset generated_screen() {
  // A linear congruential generator that relies on unsigned 64-bit wraparound. The shift keeps the
  // top 53 bits and the divisor is 2^53, so results lie in [0, 1) and convert to double exactly.
  // The seed is fixed, so repeated calls build the same screen.
  std::uint64_t state = 42;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  const PlateDimensions sizes[] = {{8, 12}, {16, 24}, {32, 48}};
  std::vector<Plate> plates;
  for (int p = 0; p < 36; ++p) {
    // Three consecutive plates share size, source and condition and differ in replicate. Plate 4,
    // for example, is 16 x 24 with condition c0, source s1, batch b0, replicate r1 and drift 0.6 +
    // 0.1 x 4 = 1.0, which means no edge shift at all. Drift runs from 0.6 to 1.2.
    const PlateDimensions size = sizes[(p / 3) % 3];
    const double drift = 0.6 + 0.1 * (p % 7);
    const std::string source = "s" + std::to_string(p / 3);
    plates.push_back(build_plate(plate_key("c" + std::to_string(p / 9), source, "b" + std::to_string(p % 2),
                                           "r" + std::to_string(p % 3)),
                                 size.rows, size.columns, [&](int row, int column) -> std::optional<double> {
                                   // About 2% of wells become gaps and 1% zeros. Those use one
                                   // draw and other wells use two, so changing a threshold shifts
                                   // the values of all wells after it.
                                   const double u = next();
                                   if (u < 0.02) return std::nullopt;
                                   if (u < 0.03) return 0.0;
                                   const bool edge = row <= 2 || column <= 2 || row >= size.rows - 1 ||
                                                     column >= size.columns - 1;
                                   return (edge ? drift : 1.0) * (50.0 + 100.0 * next());
                                 }));
  }
  return dataset_of(std::move(plates));
}

// Compares bit patterns because == treats 0.0 and -0.0 as equal and NaN as different from itself.
// An empty value stays empty, so a gap cannot match a zero. Both runs need a report for every
// plate, as reports are indexed by plate. A failed ASSERT leaves only this helper, so the caller
// goes on to its next variant.
void expect_identical_bits(const NormalizationRun& a, const NormalizationRun& b) {
  const auto bits = [](const std::optional<double>& value) {
    return value ? std::optional<std::uint64_t>(std::bit_cast<std::uint64_t>(*value)) : std::nullopt;
  };
  ASSERT_EQ(a.dataset.data.plates.size(), b.dataset.data.plates.size());
  for (std::size_t p = 0; p < a.dataset.data.plates.size(); ++p) {
    const auto& x = a.dataset.data.plates[p].values;
    const auto& y = b.dataset.data.plates[p].values;
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(x[i]), bits(y[i])) << p << " " << i;
    EXPECT_EQ(bits(a.reports[p].pmm), bits(b.reports[p].pmm));
    EXPECT_EQ(bits(a.reports[p].edge_p_value), bits(b.reports[p].edge_p_value));
  }
  EXPECT_EQ(a.reports, b.reports);
  EXPECT_EQ(a.diagnostics, b.diagnostics);
}

// Normalizes the same screen on one thread and on eight and requires identical bits, so no sum or
// diagnostic may depend on scheduling. The variants cover the three profiles, three edge
// intersection rules and one run with a cap.
TEST(DatasetNormalization, ResultsAreIdenticalForOneAndEightThreads) {
  struct Variant {
    AnalysisProfile profile;
    EdgeIntersection rule;
    std::optional<double> max_value;
  };
  const Variant variants[] = {
      {AnalysisProfile::quorvane_compatible_v1, EdgeIntersection::published_precedence, std::nullopt},
      {AnalysisProfile::scientific_v1, EdgeIntersection::nearest_boundary, 120.0},
      {AnalysisProfile::scientific_v1, EdgeIntersection::geometric_blend, std::nullopt},
      {AnalysisProfile::scientific_v2, EdgeIntersection::published_precedence, std::nullopt},
  };
  for (const auto& variant : variants) {
    NormalizationConfig settings = settings_for(variant.profile, true);
    settings.edge_intersection = variant.rule;
    settings.max_value = variant.max_value;
    const auto one = run_in_pool(1, [&] { return normalize_dataset_uncancellable(generated_screen(), settings); });
    const auto eight = run_in_pool(8, [&] { return normalize_dataset_uncancellable(generated_screen(), settings); });
    ASSERT_TRUE(one.has_value()) << one.error().message();
    ASSERT_TRUE(eight.has_value()) << eight.error().message();
    // Requires some plates to be corrected and some not. Otherwise the comparison could pass
    // without exercising both outcomes of the edge test.
    std::size_t corrected = 0;
    for (const auto& report : one->reports) corrected += report.edge_corrected ? 1 : 0;
    EXPECT_GT(corrected, 0u);
    EXPECT_LT(corrected, one->reports.size());
    expect_identical_bits(*one, *eight);
  }
}

}  // namespace
}  // namespace dataset_normalization_test
}  // namespace tarvix::core
