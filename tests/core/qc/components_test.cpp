/*
 * Drives the combined QC runs on small normalized screens and compares them with the Z-score,
 * plate Mann-Whitney and condition statistics analyses called on their own. Two entry points are
 * covered: run_qc_components, whose four switches choose what is computed, and
 * run_flat_qc_summary, which gathers tables, diagnostics and threshold suggestions. The helper
 * run() couples a component run with a recording sink, so a test can check which analyses started
 * as well as what came back. The thread tests repeat the same calls in worker pools of different
 * sizes and require equal results, down to a digest of the serialized form.
 */
#include "core/qc/components.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/analysis/numeric.hpp"
#include "core/qc_records/qc_payload.hpp"
#include "platform/sha256.hpp"
#include "tests/core/qc_records/cbor_bytes.hpp"
#include "tests/core/qc/qc_fixtures.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::core {
namespace components_test {
namespace {

using namespace tarvix::testing;

// The reason expected from a component whose switch is false; a component that ran is read through
// value() instead.
constexpr auto kOff = DisabledComponentReason::user_requested;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Three testable replicates of condition "c" and a lone plate of condition "solo".
std::vector<Plate> screen_plates() {
  // The lone plate shares source plate, batch and replicate with the first one, so its condition
  // alone keeps it from being paired.
  return {row_plate(plate_key("c", "s1", "b1", "1"), {1, 2, 3}), row_plate(plate_key("c", "s1", "b1", "2"), {2, 3, 5}),
          row_plate(plate_key("c", "s1", "b1", "3"), {3, 5, 4}), row_plate(plate_key("solo", "s1", "b1", "1"), {4, 6, 8})};
}

// The order is Z-score, plate Mann-Whitney, condition variance, direct variance. Callers pass bare
// booleans, so two swapped arguments would still compile.
QcComponentConfig switches(bool z, bool plate, bool condition_mw, bool direct) { return {z, plate, condition_mw, direct}; }

// Keeps the outcome together with the trace, because a configuration refused up front and an
// analysis that failed midway both give an error; the steps tell them apart.
struct QcRun {
  Result<QcComponentsResult> result;
  std::vector<std::string> steps;  // the step of every Started event, in order
};

// Both settings records get the same profile, by default the dataset's own, so the profile check
// can fail only in a test that passes another one. An empty retain is handed on as it is and
// leaves the choice to the profile.
QcRun run(const NormalizedDataset& dataset, const QcComponentConfig& components,
        std::optional<AnalysisProfile> settings_profile = std::nullopt, std::optional<bool> retain = std::nullopt) {
  const AnalysisProfile profile = settings_profile.value_or(dataset.normalization.profile);
  RecordingSink sink;
  CancelFlag flag;
  // The analysis runs inside this initializer, so the sink already holds all its events when the
  // loop below reads them.
  QcRun out{run_qc_components(dataset, z_config(profile), plate_config(profile, retain), components, "hash",
                            {flag, &sink}),
          {}};
  for (const auto& event : sink.events()) {
    // Other events of a step are passed over, since counting them too would list the same step
    // several times.
    if (const auto* started = std::get_if<AnalysisEvent::Started>(&event.value))
      out.steps.emplace_back(analysis_step_name(started->step));
  }
  return out;
}

TEST(QcComponents, CheckTheDependencyThenTheProfilesBeforeAnythingRuns) {
  const NormalizedDataset dataset = normalized(screen_plates(), scientific_v1);
  const std::string dependency =
      "invalid configuration: condition MW variance requires plate Mann-Whitney QC; enable both or disable "
      "condition_mw_variance";
  const std::string profiles = "invalid configuration: QC component profiles must match the normalized dataset profile";
  // The second row breaks both rules, with condition variance on but plate QC off and quorvane
  // settings on a scientific_v1 dataset, and must name the dependency. The third has all switches
  // off and is still refused, so the profiles are compared even when there is nothing to compute.
  const struct {
    QcComponentConfig components;
    AnalysisProfile settings_profile;
    std::string error;
  } cases[] = {
      {switches(true, false, true, true), scientific_v1, dependency},
      {switches(false, false, true, false), quorvane, dependency},  // dependency first
      {switches(false, false, false, false), scientific_v2, profiles},
      {switches(true, true, true, true), quorvane, profiles},
  };
  for (const auto& c : cases) {
    const QcRun r = run(dataset, c.components, c.settings_profile);
    ASSERT_FALSE(r.result.has_value()) << c.error;
    EXPECT_EQ(r.result.error().message(), c.error);
    // The error alone would not show when the check was made; an empty trace shows that no step
    // had begun.
    EXPECT_TRUE(r.steps.empty());
  }
  // One settings record out of line is enough.
  PlateQcConfig other = plate_config(quorvane);
  // Needs a direct call because run() gives both records one profile. Here the Z settings agree
  // with the dataset and the plate settings do not.
  EXPECT_FALSE(run_qc_components(dataset, z_config(scientific_v1), other, {}, "", {}).has_value());
}

TEST(QcComponents, EachSwitchDecidesItsComponentAndTheAnalysesThatRun) {
  const NormalizedDataset dataset = normalized(screen_plates(), scientific_v1);
  // Reference results come from the separate analyses, so the expectations below follow them and
  // are not written out as numbers.
  const auto plate_qc = run_plate_mann_whitney_qc_uncancellable(dataset, plate_config(scientific_v1));
  ASSERT_TRUE(plate_qc.has_value());
  const auto statistics = compute_condition_statistics_uncancellable(dataset, &*plate_qc);
  // A null plate QC is the form the statistics take when only direct variance is wanted; it serves
  // as the reference for the last run of this test.
  const auto without_plate_qc = compute_condition_statistics_uncancellable(dataset, nullptr);

  const QcRun none = run(dataset, switches(false, false, false, false));
  ASSERT_TRUE(none.result.has_value());
  // With all switches off the run succeeds without even starting validate_dataset, and each
  // component carries its reason.
  EXPECT_TRUE(none.steps.empty());
  EXPECT_EQ(none.result->z_normality.disabled_reason(), kOff);
  EXPECT_EQ(none.result->plate_mann_whitney.disabled_reason(), kOff);
  EXPECT_EQ(none.result->condition_mw_variance.disabled_reason(), kOff);
  EXPECT_EQ(none.result->direct_variance.disabled_reason(), kOff);

  const QcRun all = run(dataset, switches(true, true, true, true));
  ASSERT_TRUE(all.result.has_value());
  // validate_dataset starts twice, once ahead of each plate analysis. The variance step comes last
  // because the condition variance is built from the plate QC result.
  EXPECT_EQ(all.steps, (std::vector<std::string>{"validate_dataset", "z_quality_control", "validate_dataset",
                                                 "mann_whitney_quality_control", "variance_quality_control"}));
  const auto z = run_z_score_qc_uncancellable(dataset, z_config(scientific_v1));
  EXPECT_EQ(all.result->z_normality.value()->plates, z->plates);
  EXPECT_EQ(*all.result->plate_mann_whitney.value(), *plate_qc);
  ASSERT_EQ(all.result->condition_mw_variance.value()->size(), 2u);  // the lone plate is retained
  // Row 0 is "c", the condition whose replicates were actually tested against each other.
  EXPECT_EQ((*all.result->condition_mw_variance.value())[0].mean_p_variance, statistics[0].mean_p_variance);
  // The result carries the switches, both settings records and the source hash it was given, so it
  // can be read without the call that made it.
  EXPECT_EQ(all.result->components, switches(true, true, true, true));
  EXPECT_EQ(all.result->z_configuration, z_config(scientific_v1));
  EXPECT_EQ(all.result->plate_configuration, plate_config(scientific_v1));
  EXPECT_EQ(all.result->source_hash, "hash");

  // Plate QC with direct variance: the statistics run after the plate QC, condition MW stays off.
  const QcRun plate_direct = run(dataset, switches(false, true, false, true));
  ASSERT_TRUE(plate_direct.result.has_value());
  // Only one validation remains, as the Z-score QC that brought the other is off.
  EXPECT_EQ(plate_direct.steps, (std::vector<std::string>{"validate_dataset", "mann_whitney_quality_control",
                                                          "variance_quality_control"}));
  EXPECT_EQ(plate_direct.result->condition_mw_variance.disabled_reason(), kOff);
  EXPECT_EQ(plate_direct.result->z_normality.disabled_reason(), kOff);

  // Direct variance alone runs the statistics without a plate QC result.
  const QcRun direct = run(dataset, switches(false, false, false, true));
  ASSERT_TRUE(direct.result.has_value());
  // There is no validate_dataset step here: both analyses that start one are switched off.
  EXPECT_EQ(direct.steps, (std::vector<std::string>{"variance_quality_control"}));
  const auto& rows = *direct.result->direct_variance.value();
  ASSERT_EQ(rows.size(), without_plate_qc.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A direct variance row is the matching statistics row cut down to its condition, detail,
    // batch and direct variance, in the same order.
    EXPECT_EQ(rows[i], (DirectVarianceSummary{without_plate_qc[i].condition, without_plate_qc[i].detail,
                                              without_plate_qc[i].batch, without_plate_qc[i].direct_variance}));
    // Both rows must hold a value, the lone plate's included: a single plate is enough for a
    // direct variance, though not for a Mann-Whitney one.
    EXPECT_NE(rows[i].direct_variance, std::nullopt);
  }
}

TEST(QcComponents, ConditionsWithoutReportedReplicatesLoseOnlyTheirMannWhitneyRow) {
  // With retain empty the profile decides: quorvane drops "solo" and scientific_v1 keeps it. The
  // second and fourth rows show that a set value overrides the profile in either direction.
  const struct {
    AnalysisProfile profile;
    std::optional<bool> retain;
    std::vector<std::string> conditions;
  } cases[] = {
      {quorvane, {}, {"c"}},
      {scientific_v1, false, {"c"}},
      {scientific_v1, {}, {"c", "solo"}},
      {quorvane, true, {"c", "solo"}},
  };
  for (const auto& c : cases) {
    const QcRun r = run(normalized(screen_plates(), c.profile), switches(false, true, true, true), c.profile, c.retain);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
    std::vector<std::string> conditions;
    for (const auto& row : *r.result->condition_mw_variance.value()) conditions.push_back(row.condition);
    EXPECT_EQ(conditions, c.conditions);
    // Direct variance does not depend on the reported replicates, so both conditions stay in all
    // four cases.
    EXPECT_EQ(r.result->direct_variance.value()->size(), 2u);
  }
}

TEST(QcComponents, AnAnalysisFailureEndsTheRun) {
  // All four values are 2, so the two samples are one single tie and the variance of U is zero,
  // which leaves the test undefined.
  const std::vector<Plate> plates = {row_plate(replicate_key("1"), {2, 2}), row_plate(replicate_key("2"), {2, 2})};
  const QcRun r = run(normalized(plates), switches(true, true, false, true));
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().message(), "undefined statistic: Mann-Whitney variance is zero");
  // The Z-score QC has already run by then. The last step started is the plate QC, so the direct
  // variance that was also asked for never began.
  EXPECT_EQ(r.steps.back(), "mann_whitney_quality_control");

  CancelFlag raised;
  // The flag is raised before the call and both plate analyses are off, so the cancellation has to
  // be noticed on the way to the statistics. The null sink shows that no progress receiver is
  // needed.
  raised.raise();
  const auto cancelled =
      run_qc_components(normalized(screen_plates()), z_config(scientific_v1), plate_config(scientific_v1),
                        switches(false, false, false, true), "hash", {raised, nullptr});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

// Collapses neighbouring suggestions of one metric into one entry. Only the last entry is
// compared, so a metric whose suggestions were split into two blocks would appear twice and fail
// the caller's check.
std::vector<QcMetric> metrics_of(const CompactQcSummary& summary) {
  std::vector<QcMetric> metrics;
  for (const auto& s : summary.threshold_suggestions) {
    if (metrics.empty() || metrics.back() != s.metric) metrics.push_back(s.metric);
  }
  return metrics;
}

TEST(FlatQcSummary, GathersTheTablesAndDiagnosticsOfAllThreeAnalyses) {
  std::vector<Plate> plates = screen_plates();
  plates.push_back(row_plate(plate_key("c", "s1", "b1", "4"), {na, 7, na}));  // too small for a pair
  const NormalizedDataset dataset = normalized(plates, scientific_v2);
  const auto summary =
      run_flat_qc_summary(dataset, z_config(scientific_v2), plate_config(scientific_v2), "abc");
  ASSERT_TRUE(summary.has_value()) << summary.error().message();

  const auto z = run_z_score_qc_uncancellable(dataset, z_config(scientific_v2));
  const auto plate_qc = run_plate_mann_whitney_qc_uncancellable(dataset, plate_config(scientific_v2));
  EXPECT_EQ(summary->plate_normality, z->plates);
  EXPECT_EQ(summary->replicate_mean_p, plate_qc->replicates);
  EXPECT_EQ(summary->condition_variance, compute_condition_statistics_uncancellable(dataset, &*plate_qc));
  std::vector<Diagnostic> diagnostics = z->diagnostics;
  // Z-score diagnostics come first and plate diagnostics after them; the comparison below depends
  // on that order.
  diagnostics.insert(diagnostics.end(), plate_qc->diagnostics.begin(), plate_qc->diagnostics.end());
  // Were either list empty, the comparison could not show that both are gathered, nor in which
  // order.
  ASSERT_FALSE(z->diagnostics.empty());
  ASSERT_FALSE(plate_qc->diagnostics.empty());
  EXPECT_EQ(summary->diagnostics, diagnostics);
  EXPECT_EQ(summary->source_hash, "abc");
  EXPECT_EQ(summary->z_configuration, z_config(scientific_v2));
  EXPECT_EQ(summary->plate_configuration, plate_config(scientific_v2));
}

TEST(FlatQcSummary, SuggestsThresholdsForEachMetricWithValues) {
  // Reporting mode: the three replicates of "c" are fully assessed without outliers (0% counts), the
  // lone plate is incomplete and gives no value.
  const NormalizedDataset reporting = normalized(screen_plates(), scientific_v2);
  const auto summary = run_flat_qc_summary(reporting, z_config(scientific_v2), plate_config(scientific_v2), "");
  ASSERT_TRUE(summary.has_value());
  // The metrics must come in this order, and percent_normal must be absent, since it has no usable
  // value on this screen.
  EXPECT_EQ(metrics_of(*summary), (std::vector<QcMetric>{QcMetric::percent_outliers, QcMetric::mean_p,
                                                         QcMetric::mean_p_variance, QcMetric::direct_variance}));
  // Four metrics with six suggestions each. Indices 0 to 5 therefore belong to percent_outliers
  // and 6 to 11 to mean_p, which the two loops below rely on.
  ASSERT_EQ(summary->threshold_suggestions.size(), 24u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(summary->threshold_suggestions[i].threshold, 0.0);
  std::vector<double> mean_p;
  // The lone plate is listed without a mean p, so absent values are dropped before the quantiles
  // are taken.
  for (const auto& r : summary->replicate_mean_p) {
    if (r.mean_p) mean_p.push_back(*r.mean_p);
  }
  const auto expected = threshold_candidate_quantiles(mean_p, scientific_v2, QcMetric::mean_p);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(summary->threshold_suggestions[6 + i].fraction, expected[i].fraction);
    EXPECT_EQ(summary->threshold_suggestions[6 + i].threshold, expected[i].value);
  }

  // Outside reporting mode, lone plates with 0 to 5 of 8 values present: percent_normal 0 is left out
  // and the historical rule takes the sorted values at indices 0, 0, 1, 2, 3, 4. No pair is testable
  // and every direct variance is 0 or absent, so percent_normal is the only metric.
  std::vector<Plate> lone;
  // The plate with one value gives 1/8 or 12.5 percent and the one with five gives 62.5. Each
  // plate gets its own condition, so none has a partner to be tested against.
  for (int present = 0; present <= 5; ++present) {
    std::vector<std::optional<double>> values(8);
    for (int i = 0; i < present; ++i) values[i] = 1.0 + i;
    lone.push_back(row_plate(plate_key("c" + std::to_string(present), "s1", "b1", "1"), values));
  }
  const auto historical = run_flat_qc_summary(normalized(lone, quorvane), z_config(quorvane), plate_config(quorvane), "");
  ASSERT_TRUE(historical.has_value());
  std::vector<double> thresholds;
  for (const auto& s : historical->threshold_suggestions) {
    EXPECT_EQ(s.metric, QcMetric::percent_normal);
    thresholds.push_back(s.threshold);
  }
  // Five percentages are left after the zero is dropped: 12.5, 25, 37.5, 50 and 62.5. Index 0 is
  // taken twice, which is why 12.5 leads the list two times.
  EXPECT_EQ(thresholds, (std::vector<double>{12.5, 12.5, 25.0, 37.5, 50.0, 62.5}));
  // The fraction belongs to the suggestion and not to the value picked, so the first two differ in
  // fraction while sharing a threshold. The comparison is exact.
  EXPECT_EQ(historical->threshold_suggestions[0].fraction, 1.0 / 24.0);
  EXPECT_EQ(historical->threshold_suggestions[5].fraction, 5.0 / 6.0);
}

TEST(FlatQcSummary, ReturnsTheFirstFailingAnalysisAndSkipsTheProfileCheck) {
  const NormalizedDataset dataset = normalized(screen_plates(), scientific_v1);
  // Settings under another profile than the dataset's are used as given.
  EXPECT_TRUE(run_flat_qc_summary(dataset, z_config(quorvane), plate_config(scientific_v2), "").has_value());
  // The dataset is testable, so the negative threshold is the sole cause of this failure.
  const auto bad_threshold = run_flat_qc_summary(dataset, z_config(scientific_v1, -1.0), plate_config(scientific_v1), "");
  ASSERT_FALSE(bad_threshold.has_value());
  EXPECT_EQ(bad_threshold.error().message(), "invalid configuration: Z threshold must be finite and nonnegative");

  // The mirror case: the Z settings are valid and the constant plates make the Mann-Whitney test
  // fail.
  const NormalizedDataset constant =
      normalized({row_plate(replicate_key("1"), {2, 2}), row_plate(replicate_key("2"), {2, 2})});
  const auto flat = run_flat_qc_summary(constant, z_config(scientific_v1), plate_config(scientific_v1), "");
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().message(), "undefined statistic: Mann-Whitney variance is zero");
  // Where both plate analyses fail, the Z-score QC's failure is the one returned.
  const auto both = run_in_pool(4, [&] {
    // Combines the two failures above. On four workers they may arise in either order, and the
    // error returned must follow the order of the analyses, not the timing.
    return run_flat_qc_summary(constant, z_config(scientific_v1, -1.0), plate_config(scientific_v1), "");
  });
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "invalid configuration: Z threshold must be finite and nonnegative");
}

// The summary validates the dataset once for all its analyses, and an invalid one fails as each
// analysis alone would.
TEST(FlatQcSummary, RefusesAnInvalidDataset) {
  // Two ways to be invalid: the same plate key used twice, and an infinite value among the
  // observations.
  const NormalizedDataset duplicate =
      normalized({row_plate(replicate_key("1"), {1, 2}), row_plate(replicate_key("1"), {2, 3})}, scientific_v1);
  const NormalizedDataset infinite =
      normalized({row_plate(replicate_key("1"), {1, 2}), row_plate(replicate_key("2"), {2, kInfinity})}, scientific_v1);
  for (const NormalizedDataset* dataset : {&duplicate, &infinite}) {
    const auto summary = run_flat_qc_summary(*dataset, z_config(scientific_v1), plate_config(scientific_v1), "");
    ASSERT_FALSE(summary.has_value());
    const auto alone = run_plate_mann_whitney_qc_uncancellable(*dataset, plate_config(scientific_v1));
    ASSERT_FALSE(alone.has_value());
    // Comparing with the single analysis ties the two messages together without fixing their
    // wording here.
    EXPECT_EQ(summary.error().message(), alone.error().message());
  }
}

// Many groups of replicates, some values missing, some pairs too small to test, so that every
// component has groups to spread over the workers and warnings to gather in order.
NormalizedDataset many_group_screen(AnalysisProfile profile) {
  // The fixed starting state makes every call give the same screen, which comparing separate runs
  // requires.
  std::uint64_t state = 3;
  const auto next = [&state] {
    // The product wraps modulo 2^64, which is defined for unsigned integers and is part of the
    // generator.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift leaves 53 bits, which a double holds exactly, and the divisor is 2^53, so the
    // result is at least 0 and below 1.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  std::vector<Plate> plates;
  for (int c = 0; c < 12; ++c) {
    for (int s = 0; s < 2; ++s) {
      // Two to four replicates, shared between batches by r % 2. With two, each batch holds one
      // plate and no pair forms; with three, b0 holds two; with four, both batches hold a pair.
      for (int r = 0; r < 2 + (c % 3); ++r) {
        const int missing_share = c == 5 ? 90 : 5;  // condition 5 is mostly missing
        std::vector<std::optional<double>> values;
        for (int i = 0; i < 24; ++i) {
          // This draw decides whether the value is missing, and a second draw below gives the
          // value. Adding or moving a draw changes all values after it.
          if (next() * 100 < missing_share) {
            values.emplace_back(std::nullopt);
          } else {
            // Ordinary values lie from 100 up to 140. The first replicate of a group gets 300 more
            // at position 7, unless that value is missing, which makes a clear outlier.
            values.emplace_back(100.0 + 40.0 * next() + (i == 7 && r == 0 ? 300.0 : 0.0));
          }
        }
        // The 4 by 6 layout has to match the 24 values generated above.
        plates.push_back(make_plate(plate_key("c" + std::to_string(c), "s" + std::to_string(s), "b" + std::to_string(r % 2),
                                              std::to_string(r + 1)),
                                    4, 6, std::move(values)));
      }
    }
  }
  return normalized(std::move(plates), profile);
}

TEST(QcComponents, ResultsAreTheSameOnOneThreadAndOnSeveral) {
  for (const AnalysisProfile profile : {quorvane, scientific_v1, scientific_v2}) {
    const NormalizedDataset dataset = many_group_screen(profile);
    PlateQcConfig plates = plate_config(profile, true);
    // Condition 5 has four replicates with about 2 of 24 values present on average, so its pairs
    // tend to fall below 10 and give the warnings asserted below.
    plates.minimum_sample = 10;
    // The empty braces take the default switches. The diagnostics check below reads the plate
    // component's value, so it relies on plate QC being on by default.
    const auto components = [&] { return run_qc_components(dataset, z_config(profile), plates, {}, "hash", {}); };
    const auto compact = [&] { return run_flat_qc_summary(dataset, z_config(profile), plates, "hash"); };
    const auto observations = [&] { return run_z_score_qc_uncancellable(dataset, z_config(profile)); };
    const auto one = run_in_pool(1, components);
    // Without this check two runs that failed alike would also compare equal.
    ASSERT_TRUE(one.has_value()) << one.error().message();
    ASSERT_FALSE(one->plate_mann_whitney.value()->diagnostics.empty());
    EXPECT_EQ(run_in_pool(4, components), one);
    const auto one_compact = run_in_pool(1, compact);
    ASSERT_TRUE(one_compact.has_value()) << one_compact.error().message();
    EXPECT_EQ(run_in_pool(4, compact), one_compact);
    // The Z-score result is compared whole, so plates and diagnostics must agree in content and in
    // order.
    EXPECT_EQ(run_in_pool(4, observations), run_in_pool(1, observations));
  }
}

// The stored form of a whole run on a screen of many groups: the same bytes on one thread and on eight,
// and the same bytes as the analyses have always given (a digest of the payload, so that any change in
// a value, a list's order or a diagnostic shows).
TEST(QcComponents, StoredRunIsFixedAndIndependentOfTheThreadCount) {
  // A digest belongs to the exact screen and settings built in the loop, so a change to either
  // calls for new digests.
  struct Case {
    AnalysisProfile profile;
    bool reporting;  // unassessed positions reported, with coverage warnings
    std::string_view sha256;
  };
  const Case cases[] = {
      {quorvane, false, "e09fe81ca42ab65119c80c86f2a976f524fdc745158900cb96c3c9afef8b0467"},
      {scientific_v1, false, "c852fe9aea19ce8e1a4af955a50193e4daa4a61ce1a848754cc5833eddb5be09"},
      {scientific_v2, false, "f48c660158ac4ecfffb2c7d149c8f6550b90ef20d5089e439cb72beacee587f3"},
      {scientific_v1, true, "c77071f93dd420afc615289eac31ebbfd27bfcf9f087f349486ba7b64c28e9aa"},
  };
  for (const Case& c : cases) {
    const NormalizedDataset dataset = varied_screen(c.profile, 60);
    ZQcConfig z = z_config(c.profile);
    // False leaves the setting that z_config chose for the profile; it does not switch reporting
    // off.
    if (c.reporting) z.report_unassessed_z = true;
    PlateQcConfig plates = plate_config(c.profile);
    plates.minimum_sample = 5;
    const auto stored_digest = [&] {
      const auto result = run_qc_components(dataset, z, plates, {}, "hash", {});
      // A failed run returns its message in place of a digest, so the comparison below fails and
      // prints the reason.
      if (!result) return result.error().message();
      return platform::sha256_hex(cbor_encoded([&](platform::CborEncoder& e) { return serialize_qc_components_cbor(*result, e); }));
    };
    const std::string one = run_in_pool(1, stored_digest);
    EXPECT_EQ(one, c.sha256) << analysis_profile_file_text(c.profile) << (c.reporting ? " reporting" : "");
    // Compared with the one-thread digest and not with the stored one, so a dependence on the
    // thread count is reported separately from a change in the results.
    EXPECT_EQ(run_in_pool(8, stored_digest), one) << analysis_profile_file_text(c.profile);
  }
}

}  // namespace
}  // namespace components_test
}  // namespace tarvix::core
