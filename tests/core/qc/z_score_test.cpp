/*
 * Runs the Z-score QC on tiny hand-built datasets and compares each outcome with values worked out
 * by hand. A builder makes the plates, run_ok or run_error performs the run, and the tests then
 * read the observations, the plate summaries and the diagnostics. Observations come back in
 * dataset plate order and row by row within a plate, so an index identifies a well even where the
 * replicates were assessed in another order. Progress and cancellation are checked through the
 * recorded event lines, and the last test compares the summary-only run with the full one.
 */
#include "core/qc/z_score.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/core/qc/qc_fixtures.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::core {
namespace z_score_test {
namespace {

using namespace tarvix::testing;
using Class = ZObservationClass;
using Reason = ZNotAssessedReason;

// Lets a test go on with the bare result. The message is streamed only when the expectation fails,
// so error() is not touched on success; after a failure the caller gets an empty result.
ZQcResult run_ok(const NormalizedDataset& dataset, const ZQcConfig& config) {
  auto result = run_z_score_qc_uncancellable(dataset, config);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result.value_or(ZQcResult{});
}

// Gives success a text of its own, so that one table can hold accepted and refused settings side
// by side.
std::string run_error(const NormalizedDataset& dataset, const ZQcConfig& config) {
  auto result = run_z_score_qc_uncancellable(dataset, config);
  return result ? std::string("no error") : result.error().message();
}

// One position on each of the replicates "1", "2", ... of one group.
NormalizedDataset one_position(const std::vector<std::optional<double>>& values,
                               AnalysisProfile profile = scientific_v1) {
  // Each value becomes a 1 x 1 plate, so observation i of the result belongs to values[i].
  std::vector<Plate> plates;
  for (std::size_t r = 0; r < values.size(); ++r) plates.push_back(row_plate(replicate_key(std::to_string(r + 1)), {values[r]}));
  return normalized(std::move(plates), profile);
}

// The part of an observation that the classification table fixes: z is empty where no score was
// given, and reason is empty unless the class is not_assessed.
struct Seen {
  std::optional<double> z;
  Class class_;
  std::optional<Reason> reason;
};

std::vector<Seen> seen(const ZQcResult& result) {
  std::vector<Seen> out;
  for (const ZObservation& o : result.observations) out.push_back({o.z, o.class_, o.not_assessed_reason});
  return out;
}

// Returns void because the ASSERT macros leave the function with a plain return. The size is
// asserted before indexing and the presence of z before it is dereferenced, so a wrong result
// gives a labelled failure instead of an invalid read.
void expect_seen(const ZQcResult& result, const std::vector<Seen>& expected, const std::string& label) {
  const std::vector<Seen> actual = seen(result);
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].class_, expected[i].class_) << label << " observation " << i;
    EXPECT_EQ(actual[i].reason, expected[i].reason) << label << " observation " << i;
    ASSERT_EQ(actual[i].z.has_value(), expected[i].z.has_value()) << label << " observation " << i;
    if (actual[i].z) {
      EXPECT_NEAR(*actual[i].z, *expected[i].z, 1e-5) << label << " observation " << i;
    }
  }
}

// The scores divide by the population deviation (n, not n - 1). For 1, 1, 10 the mean is 4 and the
// variance (9 + 9 + 36) / 3 = 18, so the 10 gets 6 / sqrt(18) = 1.41421, just above 1.4. Among n
// values no score can exceed sqrt(n - 1), which is why three values cannot reach 1.5 and two never
// get beyond 1.
TEST(ZScoreQc, ClassifiesEachValueAgainstItsReplicates) {
  const std::optional<double> none;
  // The scores of 1, 1, 10 are -3 / sqrt(18) = -sqrt(2) / 2, twice, and 6 / sqrt(18) = sqrt(2).
  const double r2 = std::sqrt(2.0);
  const struct {
    const char* label;
    std::vector<std::optional<double>> values;
    // The switches decide how the same numbers are labelled. A value within the threshold is
    // normal when neither reporting nor the informative check is on, and no_outlier_detected when
    // either is. Zero variance gives z 0 unless reporting is on, which turns it into not_assessed.
    ZQcConfig config;
    // One entry per replicate, in order. Some rows fix which reason wins when several apply: under
    // scientific_v2 the pair 1, 5 could not reach 1.4 either, yet insufficient_replication is
    // given, and the equal pair 4, 4 gives no_observed_variation before that.
    std::vector<Seen> expected;
  } cases[] = {
      {"1 1 10: the 10 passes T = 1.4 by a hair",
       {1, 1, 10},
       z_config(scientific_v1),
       {{-r2 / 2, Class::normal, {}}, {-r2 / 2, Class::normal, {}}, {r2, Class::bigger, {}}}},
      {"T = 1.5 cannot be reached by three values",
       {1, 1, 10},
       z_switches(scientific_v1, 1.5, true, true, false, true),
       {{none, Class::not_assessed, Reason::threshold_unreachable},
        {none, Class::not_assessed, Reason::threshold_unreachable},
        {none, Class::not_assessed, Reason::threshold_unreachable}}},
      {"3 and 5 are exactly one deviation from their mean",
       {3, 5},
       z_switches(scientific_v1, 1.0, true, true, true, false),
       {{-1.0, Class::no_outlier_detected, {}}, {1.0, Class::no_outlier_detected, {}}}},
      {"a lower threshold stops at the first outlier",
       {3, 5},
       z_switches(scientific_v1, 0.5, false, true, true, false),
       {{-1.0, Class::smaller, {}}, {none, Class::not_assessed, Reason::stopped_after_outlier}}},
      {"checking all replicates goes on after an outlier",
       {3, 5},
       z_switches(scientific_v1, 0.5, true, true, true, false),
       {{-1.0, Class::smaller, {}}, {1.0, Class::bigger, {}}}},
      {"zero variance outside reporting mode: z 0, normal",
       {2, 2, 2},
       z_config(scientific_v1),
       {{0.0, Class::normal, {}}, {0.0, Class::normal, {}}, {0.0, Class::normal, {}}}},
      {"zero variance when only informative checks run",
       {2, 2, 2},
       z_switches(scientific_v1, 1.4, true, true, false, true),
       {{0.0, Class::no_outlier_detected, {}}, {0.0, Class::no_outlier_detected, {}},
        {0.0, Class::no_outlier_detected, {}}}},
      {"zero variance is reported when unassessed values are",
       {2, 2, 2},
       z_switches(scientific_v1, 1.4, true, true, true, true),
       {{none, Class::not_assessed, Reason::no_observed_variation},
        {none, Class::not_assessed, Reason::no_observed_variation},
        {none, Class::not_assessed, Reason::no_observed_variation}}},
      {"a plate alone with every switch off",
       {7},
       z_switches(scientific_v1, 1.4, false, false, false, false),
       {{0.0, Class::normal, {}}}},
      {"historical defaults skip a position with a missing replicate",
       {1, none, 5},
       z_config(quorvane),
       {{none, Class::normal, {}}, {none, Class::missing, {}}, {none, Class::normal, {}}}},
      {"scientific_v2 asks for three values",
       {1, none, 5},
       z_config(scientific_v2),
       {{none, Class::not_assessed, Reason::insufficient_replication},
        {none, Class::missing, {}},
        {none, Class::not_assessed, Reason::insufficient_replication}}},
      {"scientific_v2: two equal values show no variation first",
       {4, none, 4},
       z_config(scientific_v2),
       {{none, Class::not_assessed, Reason::no_observed_variation},
        {none, Class::missing, {}},
        {none, Class::not_assessed, Reason::no_observed_variation}}},
      {"a missing replicate skips the position in reporting mode",
       {1, none, 5, 9},
       z_switches(scientific_v1, 1.0, true, false, true, false),
       {{none, Class::not_assessed, Reason::missing_replicate},
        {none, Class::missing, {}},
        {none, Class::not_assessed, Reason::missing_replicate},
        {none, Class::not_assessed, Reason::missing_replicate}}},
      {"one value alone is insufficient when unassessed values are reported",
       {none, 6},
       z_switches(scientific_v1, 1.0, true, true, true, false),
       {{none, Class::missing, {}}, {none, Class::not_assessed, Reason::insufficient_replication}}},
  };
  // The label goes into each failure message, since all rows share this one line.
  for (const auto& c : cases) expect_seen(run_ok(one_position(c.values), c.config), c.expected, c.label);

  // z = +-T is not an outlier.
  const ZQcResult at_threshold = run_ok(one_position({3, 5}), z_switches(scientific_v1, 1.0, true, true, false, false));
  // Exact comparison works here: 3 and 5 have mean 4 and variance 1, all without rounding.
  EXPECT_EQ(at_threshold.observations[0].z, -1.0);
  // The same data and threshold give no_outlier_detected in the table above; with reporting and
  // the informative check both off the class is normal.
  EXPECT_EQ(at_threshold.observations[1].class_, Class::normal);
}

// The replicate count belongs to the position, while the duplicate difference belongs to a value
// that has exactly one partner.
TEST(ZScoreQc, ReportingModeRecordsReplicationOnEveryObservation) {
  const ZQcConfig config = z_switches(scientific_v1, 1.0, true, true, true, false);
  const ZQcResult pair = run_ok(one_position({3, 5, std::nullopt}), config);
  // The missing third replicate also carries the count 2, since it shares the position with the
  // two values.
  for (const ZObservation& o : pair.observations) EXPECT_EQ(o.observed_replicates, 2u);
  EXPECT_EQ(pair.observations[0].duplicate_absolute_difference, 2.0);
  EXPECT_EQ(pair.observations[1].duplicate_absolute_difference, 2.0);
  EXPECT_EQ(pair.observations[2].duplicate_absolute_difference, std::nullopt);  // the missing one
  // Each plate counts the positions where it takes part in a pair, here the single one with |3 -
  // 5| = 2, and averages the differences over them.
  EXPECT_EQ(pair.plates[0].assessment->duplicate_positions, 1u);
  EXPECT_EQ(pair.plates[0].assessment->mean_duplicate_absolute_difference, 2.0);
  // The third plate has no value and so no pair; its mean stays empty instead of becoming 0.
  EXPECT_EQ(pair.plates[2].assessment->mean_duplicate_absolute_difference, std::nullopt);

  // Three values carry no difference; outside reporting mode neither field is set.
  const ZQcResult triple = run_ok(one_position({3, 5, 8}), config);
  EXPECT_EQ(triple.observations[0].observed_replicates, 3u);
  EXPECT_EQ(triple.observations[0].duplicate_absolute_difference, std::nullopt);
  const ZQcResult quiet = run_ok(one_position({3, 5}), z_config(scientific_v1));
  EXPECT_EQ(quiet.observations[0].observed_replicates, std::nullopt);
  EXPECT_EQ(quiet.observations[0].duplicate_absolute_difference, std::nullopt);
  // The whole assessment record, not just its duplicate fields, is absent when reporting is off.
  EXPECT_EQ(quiet.plates[0].assessment, std::nullopt);
}

TEST(ZScoreQc, ReplicateOrderFollowsTheProfile) {
  // One group across batches: the outlier (10) is replicate "1" of batch b2.
  std::vector<Plate> plates = {row_plate(plate_key("c", "s1", "b2", "1"), {10.0}),
                               row_plate(plate_key("c", "s1", "b1", "2"), {1.0}),
                               row_plate(plate_key("c", "s1", "b1", "3"), {1.0})};
  // The historical profile is left at its defaults, which stop a position at its first outlier;
  // the order of the replicates therefore decides which values get a score.
  ZQcConfig config = z_config(quorvane);
  // Historical order puts replicate text first, so the outlier comes first and stops the position.
  const ZQcResult historical = run_ok(normalized(plates, quorvane), config);
  // Replicate "1" is taken first and scores sqrt(2), above 1.4. It is observation 0 because its
  // plate is first in the dataset, not because it was assessed first.
  EXPECT_EQ(historical.observations[0].class_, Class::bigger);
  EXPECT_EQ(historical.observations[1].z, std::nullopt);
  EXPECT_EQ(historical.observations[2].z, std::nullopt);
  EXPECT_EQ(historical.plates[1].percent_normal, 100.0);  // never assessed, still counted normal
  EXPECT_EQ(historical.plates[0].percent_normal, 0.0);

  // The plate-key order puts batch first: the outlier is last and every value is assessed.
  config.profile = scientific_v1;
  // Stopping has to be on for the order to show: if all replicates were checked, the two 1s would
  // be scored in either order.
  config.check_all_replicates = false;
  // Within batches the 10 would be alone in b2 and could not be an outlier. Across batches the
  // order is b1/2, b1/3, b2/1, and the 1s at -0.707 do not stop the position before the 10 is
  // reached.
  config.grouping = ZQcGrouping::across_batches;
  const ZQcResult scientific = run_ok(normalized(plates, scientific_v1), config);
  EXPECT_EQ(scientific.observations[0].class_, Class::bigger);
  EXPECT_NE(scientific.observations[1].z, std::nullopt);
  EXPECT_NE(scientific.observations[2].z, std::nullopt);
}

// The four plates differ only in batch and replicate, so they form two groups when batches
// separate them and one when they do not.
TEST(ZScoreQc, BatchSeparatesGroupsOnlyWhenRespectedWithinBatches) {
  const std::vector<Plate> plates = {row_plate(plate_key("c", "s1", "b1", "1"), {1.0}),
                                     row_plate(plate_key("c", "s1", "b1", "2"), {2.0}),
                                     row_plate(plate_key("c", "s1", "b2", "1"), {3.0}),
                                     row_plate(plate_key("c", "s1", "b2", "2"), {4.0})};
  // Reads the number of groups from the total in the step's first event, as the result itself
  // lists plates and not groups.
  const auto groups_of = [&](ZQcConfig config) {
    RecordingSink sink;
    CancelFlag flag;
    EXPECT_TRUE(run_z_score_qc(normalized(plates, config.profile), config, {flag, &sink}).has_value());
    for (const std::string& line : sink.lines()) {
      // Validation reports its own Started line first, so the lines are searched by step name.
      if (line.starts_with("Started z_quality_control")) return line;
    }
    return std::string("not started");
  };
  // An empty `respect` leaves the switch to the profile.
  const auto with = [](AnalysisProfile profile, ZQcGrouping grouping, std::optional<bool> respect) {
    ZQcConfig config = z_config(profile);
    config.grouping = grouping;
    config.respect_batch_grouping = respect;
    return config;
  };
  const auto within = ZQcGrouping::within_batch;
  const auto across = ZQcGrouping::across_batches;
  EXPECT_EQ(groups_of(with(scientific_v1, within, {})), "Started z_quality_control 0/2");
  // By default this profile pools the batches even when the grouping is within_batch; the next
  // line shows the explicit switch overriding that.
  EXPECT_EQ(groups_of(with(quorvane, within, {})), "Started z_quality_control 0/1");
  EXPECT_EQ(groups_of(with(quorvane, within, true)), "Started z_quality_control 0/2");
  EXPECT_EQ(groups_of(with(scientific_v1, across, {})), "Started z_quality_control 0/1");
  // Grouping across batches wins over the switch: asking to respect batches does not split the
  // group again.
  EXPECT_EQ(groups_of(with(quorvane, across, true)), "Started z_quality_control 0/1");
}

TEST(ZScoreQc, ObservationsAreRowMajorPerPlateWithSummariesAndSharedKeys) {
  const std::vector<Plate> plates = {make_plate(replicate_key("1"), 2, 3, {1, 2, na, 4, 5, 6}),
                                     make_plate(replicate_key("2"), 2, 3, {2, 3, 4, 5, 6, 7})};
  const ZQcResult result = run_ok(normalized(plates), z_config(scientific_v1));
  ASSERT_EQ(result.observations.size(), 12u);
  const Coordinate expected_coordinates[] = {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}};
  // With six wells per plate, i / 6 is the plate, i % 6 the well, and i / 6 * 6 the plate's first
  // observation: for i = 8 these are 1, 2 and 6.
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(result.observations[i].coordinate, expected_coordinates[i % 6]) << i;
    EXPECT_EQ(*result.observations[i].plate, plates[i / 6].key) << i;
    // Compares addresses, not values: all observations of a plate must point to one shared key.
    EXPECT_EQ(result.observations[i].plate.get(), result.observations[i / 6 * 6].plate.get()) << i;
  }
  EXPECT_EQ(result.observations[2].class_, Class::missing);
  // Two values are always one deviation from their mean: every pair of values is normal at 1.4.
  EXPECT_EQ(result.plates[0], (PlateZSummary{plates[0].key, 6, 1, 0, 0, 5, 5 * 100.0 / 6, std::nullopt}));
  // The percentage is taken over all six wells, so the missing value lowers the first plate to 5 *
  // 100 / 6. Well (1,3) of the second plate has no partner and still counts as normal here.
  EXPECT_EQ(result.plates[1], (PlateZSummary{plates[1].key, 6, 0, 0, 0, 6, 100.0, std::nullopt}));
  EXPECT_TRUE(result.diagnostics.empty());  // never outside reporting mode
}

// Replicates "1" and "2" assess `assessed` positions of replicate "3" (8 x 12); the rest of "3" has
// no partner (insufficient replication) except `stopped` positions where "1" is an outlier first.
NormalizedDataset coverage_screen(std::size_t assessed, std::size_t stopped, std::size_t missing = 0) {
  // All wells start out missing, and each branch fills only the replicates it needs. The ranges
  // follow one another in index order, so assessed + stopped + missing must not exceed 96;
  // otherwise the earlier ranges take wells from the missing one.
  std::vector<std::optional<double>> first(96), second(96), third(96);
  for (std::size_t i = 0; i < 96; ++i) {
    if (i < assessed) {
      // The scores are -1.22, 0 and 1.22, so at T = 1.4 all three replicates are assessed and none
      // is an outlier.
      first[i] = 1, second[i] = 2, third[i] = 3;
    } else if (i < assessed + stopped) {
      // Replicate "1" scores sqrt(2) and is an outlier; "2" and "3" are skipped only if the config
      // stops after the first one.
      first[i] = 10, second[i] = 1, third[i] = 1;
    } else if (i < 96 - missing) {
      third[i] = 5;
    } else {
      // "3" is missing while the other two have values, so these wells reduce its coverage without
      // giving a reason.
      first[i] = 1, second[i] = 2;
    }
  }
  return normalized({make_plate(replicate_key("1"), 8, 12, first), make_plate(replicate_key("2"), 8, 12, second),
                     make_plate(replicate_key("3"), 8, 12, third)},
                    scientific_v2);
}

// Returns the plate's first diagnostic, or null if it has none. The pointer refers into `result`,
// which must outlive it.
const Diagnostic* diagnostic_for(const ZQcResult& result, const PlateKey& key) {
  for (const Diagnostic& d : result.diagnostics) {
    if (d.plate == key) return &d;
  }
  return nullptr;
}

TEST(ZScoreQc, CoverageAssessmentAndWarning) {
  ZQcConfig config = z_config(scientific_v2);
  // Needed for the two stopped wells: with all replicates checked, "3" would be assessed there as
  // well and reach 92.
  config.check_all_replicates = false;
  const ZQcResult result = run_ok(coverage_screen(90, 2), config);
  const ZAssessmentSummary& a = *result.plates[2].assessment;
  EXPECT_EQ(a.schema_version, 1u);
  EXPECT_EQ(a.assessed, 90u);
  // Of the 96 wells 90 are assessed and 2 stopped, which leaves 4 where "3" has no partner; the 4
  // and the 2 make up this count.
  EXPECT_EQ(a.not_assessed, 6u);
  EXPECT_EQ(a.not_assessed_reasons, (std::map<Reason, std::uint64_t>{{Reason::insufficient_replication, 4},
                                                                     {Reason::stopped_after_outlier, 2}}));
  EXPECT_EQ(a.percent_outliers, 0.0);
  // 90 / 96 = 93.75%, below the 100% that applies when no minimum is set, hence incomplete.
  EXPECT_EQ(a.coverage_percent, 93.75);
  EXPECT_TRUE(a.qc_incomplete);
  EXPECT_EQ(result.plates[2].percent_normal, std::nullopt);
  const Diagnostic* warning = diagnostic_for(result, replicate_key("3"));
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->code, DiagnosticCode::INSUFFICIENT_DATA);
  EXPECT_EQ(warning->severity, DiagnosticSeverity::warning);
  EXPECT_EQ(warning->path, std::nullopt);
  EXPECT_EQ(warning->coordinate, std::nullopt);
  EXPECT_EQ(warning->message,
            "Z-QC: assessed 90 of 96 positions (93.75% coverage; 100% required for exclusions). QC incomplete. "
            "Insufficient replication: 4; Check skipped after the first outlier: 2");
  // The outlier of replicate "1" counts in its percent_outliers: 2 of 92 assessed.
  EXPECT_EQ(result.plates[0].assessment->percent_outliers, 2 * 100.0 / 92);
  // Diagnostics follow the plate order.
  ASSERT_EQ(result.diagnostics.size(), 3u);
  // All three plates warn: "1" has 92 assessed and 4 missing wells, and "2" has 90 assessed, 2
  // stopped and 4 missing. None reaches full coverage.
  EXPECT_EQ(result.diagnostics[0].plate, replicate_key("1"));
}

// Meeting the minimum does not silence the diagnostic: plates at 90% and 50% still get one, worded
// as met, and only full coverage gives none. A plate with nothing assessed is incomplete even when
// the minimum is 0.
TEST(ZScoreQc, CoverageRequirementBoundaries) {
  const struct {
    std::size_t assessed;
    std::size_t missing;
    // Empty means that the requirement falls back to 100%.
    std::optional<std::uint8_t> minimum;
    bool incomplete;
    const char* message;  // of replicate "3"; null for none
  } cases[] = {
      {90, 0, 90, false,
       "Z-QC: assessed 90 of 96 positions (93.75% coverage; 90% required for exclusions). Coverage requirement met. "
       "Insufficient replication: 6"},
      {48, 0, 50, false,  // equality passes
       "Z-QC: assessed 48 of 96 positions (50.00% coverage; 50% required for exclusions). Coverage requirement met. "
       "Insufficient replication: 48"},
      {0, 0, 0, true,
       "Z-QC: assessed 0 of 96 positions (0.00% coverage; 0% required for exclusions). QC incomplete. "
       "Insufficient replication: 96"},
      {94, 2, {}, true,  // missing values alone: the reasons text is empty
       "Z-QC: assessed 94 of 96 positions (97.92% coverage; 100% required for exclusions). QC incomplete. "},
      {96, 0, {}, false, nullptr},
  };
  for (const auto& c : cases) {
    ZQcConfig config = z_config(scientific_v2);
    config.minimum_z_coverage_percent = c.minimum;
    // No well is stopped here, so the wells left over after `assessed` and `missing` all lack a
    // partner.
    const ZQcResult result = run_ok(coverage_screen(c.assessed, 0, c.missing), config);
    const ZAssessmentSummary& a = *result.plates[2].assessment;
    EXPECT_EQ(a.qc_incomplete, c.incomplete) << c.assessed;
    EXPECT_EQ(a.minimum_coverage_percent, c.minimum.value_or(100)) << c.assessed;
    // With nothing assessed there is no denominator, so the percentage is empty and not 0.
    EXPECT_EQ(a.percent_outliers.has_value(), c.assessed > 0) << c.assessed;
    const Diagnostic* warning = diagnostic_for(result, replicate_key("3"));
    if (c.message == nullptr) {
      EXPECT_EQ(warning, nullptr) << c.assessed;
    } else {
      ASSERT_NE(warning, nullptr) << c.assessed;
      EXPECT_EQ(warning->message, c.message);
    }
  }
}

TEST(ZScoreQc, ReplicatesOfDifferentSizesMeetAtTheSameWell) {
  // A 2 x 1 plate beside a 2 x 2 plate: the second value of the small plate is well (2,1), index 2 of
  // the large plate, not index 1.
  const std::vector<Plate> plates = {make_plate(replicate_key("1"), 2, 1, {1.0, 7.0}),
                                     make_plate(replicate_key("2"), 2, 2, {1.5, 50.0, 7.5, 60.0})};
  const ZQcResult result = run_ok(normalized(plates), z_switches(scientific_v1, 1.0, true, true, true, false));
  ASSERT_EQ(result.observations.size(), 6u);
  // The small plate's two observations come first. Well (2,1) of the two-column plate then has
  // index (2 - 1) * 2 + 0 = 2 within its own part.
  const ZObservation& large_row2_col1 = result.observations[2 + 2];
  EXPECT_EQ(large_row2_col1.coordinate, (Coordinate{2, 1}));
  EXPECT_EQ(large_row2_col1.observed_replicates, 2u);
  EXPECT_EQ(large_row2_col1.duplicate_absolute_difference, 0.5);
  // |7 - 7.5| = 0.5. Matching by plain index would pair the 7 with the 50 and give 43.
  EXPECT_EQ(result.observations[1].duplicate_absolute_difference, 0.5);
  EXPECT_EQ(result.observations[2 + 1].observed_replicates, 1u);  // well (1,2) exists on one plate only
  EXPECT_EQ(result.observations[2 + 1].not_assessed_reason, Reason::insufficient_replication);
}

TEST(ZScoreQc, RefusesBadSettingsAfterValidation) {
  const NormalizedDataset dataset = one_position({1, 2});
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double threshold;
    std::optional<std::uint8_t> minimum;
    const char* error;
  } cases[] = {
      {-0.0, 100, "no error"},
      {0.0, 0, "no error"},
      {-0.5, {}, "invalid configuration: Z threshold must be finite and nonnegative"},
      {std::nan(""), {}, "invalid configuration: Z threshold must be finite and nonnegative"},
      {inf, {}, "invalid configuration: Z threshold must be finite and nonnegative"},
      {1.4, 101, "invalid configuration: minimum Z-QC coverage must be between 0 and 100 percent"},
  };
  // Both ends of each range are accepted, and -0.0 passes because it does not compare as less than
  // zero.
  for (const auto& c : cases) {
    ZQcConfig config = z_config(scientific_v1, c.threshold);
    config.minimum_z_coverage_percent = c.minimum;
    EXPECT_EQ(run_error(dataset, config), c.error) << c.threshold;
  }
  // A dataset that fails validation is reported before the settings.
  NormalizedDataset broken = dataset;
  // The threshold of -1 below is invalid too, so the message shows which check comes first.
  broken.data.plates[1].values[0] = inf;
  EXPECT_EQ(run_error(broken, z_config(scientific_v1, -1.0)),
            "undefined statistic: plate " + debug_plate_key(replicate_key("2")) + " contains a non-finite value");
}

TEST(ZScoreQc, VarianceOverflowIsNotRepresentable) {
  // The mean of the pair is 0 and each deviation is the largest double, whose square no double can
  // hold, so the run must fail instead of returning an infinite or zero score.
  const double huge = std::numeric_limits<double>::max();
  EXPECT_EQ(run_error(one_position({huge, -huge}), z_config(scientific_v1)),
            "undefined statistic: Z-QC standard deviation is not representable");
  // The squares of 1e154 overflow, the scaled variance (1e308) does not.
  const ZQcResult large = run_ok(one_position({1e154, -1e154}), z_config(scientific_v1));
  // The two squares add up to 2e308, beyond the largest double of about 1.8e308, but the variance
  // of 1e308 fits. The deviation is 1e154, and 1e154 / 1e154 = 1.
  EXPECT_EQ(large.observations[0].z, 1.0);
}

TEST(ZScoreQc, ReportsProgressAndStopsWhenCancelled) {
  const std::vector<Plate> plates = {row_plate(plate_key("a", "s1", "b1", "1"), {1.0}),
                                     row_plate(plate_key("a", "s1", "b1", "2"), {2.0}),
                                     row_plate(plate_key("b", "s1", "b1", "1"), {3.0})};
  const NormalizedDataset dataset = normalized(plates);
  RecordingSink sink;
  CancelFlag flag;
  ASSERT_TRUE(run_z_score_qc(dataset, z_config(scientific_v1), {flag, &sink}).has_value());
  // Validation counts the three plates and advances once for all of them; the Z step counts
  // groups, here "a" with two replicates and "b" with one.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "Started validate_dataset 0/3", "Advanced validate_dataset 3/3",
                              "Finished validate_dataset 3/3", "Started z_quality_control 0/2",
                              "Advanced z_quality_control 1/2", "Advanced z_quality_control 2/2",
                              "Finished z_quality_control 2/2"}));

  CancelFlag raised;
  raised.raise();
  RecordingSink silent;
  const auto before = run_z_score_qc(dataset, z_config(scientific_v1), {raised, &silent});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().kind(), ErrorKind::Cancelled);
  // A flag raised beforehand stops the run before validation announces itself.
  EXPECT_TRUE(silent.lines().empty());

  // Raised while the first group is assessed: on one thread the second group never starts (on several
  // it may already be running, and finishes).
  CancelFlag during;
  // The hook holds its own copy of `during`; raising that copy stops the run because copies share
  // one state.
  RecordingSink raising(raise_on_advance(during, AnalysisStep::z_quality_control));
  const auto stopped =
      run_in_pool(1, [&] { return run_z_score_qc(dataset, z_config(scientific_v1), {during, &raising}); });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  // The group already done is still reported, and no Finished line follows a cancelled step.
  EXPECT_EQ(raising.lines().back(), "Advanced z_quality_control 1/2");
}

TEST(ZScoreQc, SummaryFormAgreesWithTheFullRun) {
  ZQcConfig config = z_config(scientific_v2);
  config.check_all_replicates = false;
  // Gives replicate "3" all four kinds of well at once: 90 assessed, 2 stopped, 3 without a
  // partner and 1 missing.
  const NormalizedDataset dataset = coverage_screen(90, 2, 1);
  const ZQcResult full = run_ok(dataset, config);
  const auto summary = run_z_normality_qc(dataset, config, AnalysisContext{});
  ASSERT_TRUE(summary.has_value());
  // The two forms must agree exactly, percentages included, so they are compared without a
  // tolerance.
  EXPECT_EQ(summary->plates, full.plates);
  EXPECT_EQ(summary->diagnostics, full.diagnostics);
}

}  // namespace
}  // namespace z_score_test
}  // namespace tarvix::core
