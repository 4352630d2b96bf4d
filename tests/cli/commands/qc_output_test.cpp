#include "cli/commands/qc_output.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "cli/commands/flat_outputs.hpp"
#include "platform/sha256.hpp"
#include "tests/core/qc/qc_fixtures.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::cli {
namespace qc_output_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const core::PlateKey kPlateA{core::ConditionId{"c1"}, "d", core::SourcePlateId{"p1"}, core::BatchId{"b1"},
                             core::ReplicateId{"r1"}};
const core::PlateKey kPlateB{core::ConditionId{"c1"}, std::nullopt, core::SourcePlateId{"p1"}, core::BatchId{"b1"},
                             core::ReplicateId{"r2"}};
constexpr const char* kPlateAFields = R"({"condition":"c1","detail":"d","source_plate":"p1","batch":"b1","replicate":"r1"})";
constexpr const char* kPlateBFields = R"({"condition":"c1","detail":null,"source_plate":"p1","batch":"b1","replicate":"r2"})";
constexpr const char* kPlateASorted = R"({"batch":"b1","condition":"c1","detail":"d","replicate":"r1","source_plate":"p1"})";
constexpr const char* kPlateBSorted = R"({"batch":"b1","condition":"c1","detail":null,"replicate":"r2","source_plate":"p1"})";

// A plate with an assessment whose reasons come in another order by ordinal than by name, and whose
// coverage is not finite.
core::PlateZSummary assessed_plate() {
  core::ZAssessmentSummary assessment;
  assessment.assessed = 3;
  assessment.not_assessed = 3;
  assessment.not_assessed_reasons = {{core::ZNotAssessedReason::threshold_unreachable, 1},
                                     {core::ZNotAssessedReason::missing_replicate, 2}};
  assessment.percent_outliers = 25.0;
  assessment.coverage_percent = kNaN;
  assessment.minimum_coverage_percent = 90;
  assessment.qc_incomplete = true;
  return core::PlateZSummary{kPlateA, 4, 1, 0, 1, 2, std::nullopt, assessment};
}

core::PlateZSummary plain_plate() { return core::PlateZSummary{kPlateB, 4, 0, 0, 0, 4, 100.0, std::nullopt}; }

const core::ConditionStatistics kRowWithoutDetail{"c1", std::nullopt, "b1", 0.5, std::nullopt, 1e-7};
const core::ConditionStatistics kRowWithDetail{"c2", "d", "b1", std::nullopt, std::nullopt, 2.0};

TEST(QcOutput, SummaryStreamsFieldsInDeclarationOrderWithItsOmissions) {
  core::FlatQcSummary summary;
  summary.plate_normality = {assessed_plate(), plain_plate()};
  summary.replicate_mean_p = {core::ReplicateQcSummary{kPlateB, 1, 2.5, std::nullopt}};
  summary.condition_variance = {kRowWithoutDetail, kRowWithDetail};
  summary.diagnostics = {core::Diagnostic{core::DiagnosticCode::INSUFFICIENT_DATA, core::DiagnosticSeverity::warning,
                                          "m", std::nullopt, std::nullopt, std::nullopt}};
  // Present switches are written; the command itself leaves them absent.
  summary.z_configuration.check_all_replicates = false;
  summary.z_configuration.minimum_z_coverage_percent = 80;
  summary.z_configuration.profile = core::AnalysisProfile::scientific_v2;
  summary.z_configuration.grouping = core::ZQcGrouping::across_batches;
  summary.plate_configuration.retain_untestable_replicates = true;
  summary.plate_configuration.profile = core::AnalysisProfile::scientific_v2;
  summary.source_hash = "abc";
  summary.threshold_suggestions = {core::QcThresholdSuggestion{core::QcMetric::mean_p, 0.5, kNaN}};

  testing::ScratchDir dir;
  ASSERT_TRUE(write_qc_summary_json(dir.path() / "summary.json", false, summary));
  EXPECT_EQ(dir.read("summary.json"),
            std::string(R"({"plate_normality":[{"plate":)") + kPlateAFields +
                R"(,"expected":4,"missing":1,"smaller":0,"bigger":1,"normal":2,"percent_normal":null,)"
                R"("assessment":{"schema_version":1,"assessed":3,"not_assessed":3,)"
                R"("not_assessed_reasons":{"threshold_unreachable":1,"missing_replicate":2},"percent_outliers":25.0,)"
                R"("coverage_percent":null,"minimum_coverage_percent":90,"qc_incomplete":true,"duplicate_positions":0,)"
                R"("mean_duplicate_absolute_difference":null}},{"plate":)" +
                kPlateBFields +
                R"(,"expected":4,"missing":0,"smaller":0,"bigger":0,"normal":4,"percent_normal":100.0}],)"
                R"("replicate_mean_p":[{"plate":)" +
                kPlateBFields +
                R"(,"comparisons":1,"mean_u":2.5,"mean_p":null}],)"
                R"("condition_variance":[{"condition":"c1","batch":"b1","mean_u_variance":0.5,"mean_p_variance":null,)"
                R"("direct_variance":1e-7},{"condition":"c2","detail":"d","batch":"b1","mean_u_variance":null,)"
                R"("mean_p_variance":null,"direct_variance":2.0}],)"
                R"("diagnostics":[{"code":"INSUFFICIENT_DATA","severity":"warning","message":"m"}],)"
                R"("z_configuration":{"check_all_replicates":false,"minimum_z_coverage_percent":80,)"
                R"("profile":"scientific_v2","threshold":1.4,"grouping":"across_batches"},)"
                R"("plate_configuration":{"retain_untestable_replicates":true,"profile":"scientific_v2",)"
                R"("exact_limit":200,"continuity_correction":true,"minimum_sample":2},"source_hash":"abc",)"
                R"("threshold_suggestions":[{"metric":"mean_p","fraction":0.5,"threshold":null}]})");
}

TEST(QcOutput, ObservationsDocumentSortsEveryObject) {
  core::ZQcResult z;
  core::ZObservation unassessed;
  unassessed.plate = std::make_shared<const core::PlateKey>(kPlateA);
  unassessed.coordinate = core::Coordinate{2, 3};
  unassessed.class_ = core::ZObservationClass::not_assessed;
  unassessed.not_assessed_reason = core::ZNotAssessedReason::stopped_after_outlier;
  unassessed.observed_replicates = 2;
  unassessed.duplicate_absolute_difference = kInf;
  core::ZObservation plain;
  plain.plate = std::make_shared<const core::PlateKey>(kPlateB);
  plain.coordinate = core::Coordinate{1, 1};
  plain.z = 0.25;
  plain.class_ = core::ZObservationClass::normal;
  z.observations = {unassessed, plain};
  z.plates = {assessed_plate()};

  core::PlateQcResult plate;
  core::MannWhitneyResult statistic{3, 4, 6.0, 6.0, 6.0, 1.0, core::MannWhitneyAlternative::historical_half_two_sided,
                                    core::MannWhitneyMethod::asymptotic, true, false};
  plate.pairs = {core::PlatePairComparison{kPlateA, kPlateB, statistic}};
  const std::vector<core::ConditionStatistics> conditions{kRowWithDetail};

  const auto document = build_qc_observations_document(z, plate, conditions, "abc");
  ASSERT_TRUE(document);
  testing::ScratchDir dir;
  ASSERT_TRUE(write_json_value_file(dir.path() / "full.json", *document, false));
  EXPECT_EQ(dir.read("full.json"),
            std::string(R"({"condition":{"summaries":[{"batch":"b1","condition":"c2","detail":"d",)"
                        R"("direct_variance":2.0,"mean_p_variance":null,"mean_u_variance":null}]},)"
                        R"("plate":{"diagnostics":[],"pairs":[{"plate_a":)") +
                kPlateASorted + R"(,"plate_b":)" + kPlateBSorted +
                R"(,"statistic":{"alternative":"historical_half_two_sided","continuity_correction":false,)"
                R"("method":"asymptotic","n_a":3,"n_b":4,"p_value":1.0,"reported_u":6.0,"ties":true,"u_a":6.0,)"
                R"("u_b":6.0}}],"replicates":[]},"source_hash":"abc",)"
                R"("z":{"diagnostics":[],"observations":[{"class":"not_assessed","coordinate":{"column":3,"row":2},)"
                R"("duplicate_absolute_difference":null,"not_assessed_reason":"stopped_after_outlier",)"
                R"("observed_replicates":2,"plate":)" +
                kPlateASorted + R"(,"z":null},{"class":"normal","coordinate":{"column":1,"row":1},"plate":)" +
                kPlateBSorted +
                R"(,"z":0.25}],"plates":[{"assessment":{"assessed":3,"coverage_percent":null,"duplicate_positions":0,)"
                R"("mean_duplicate_absolute_difference":null,"minimum_coverage_percent":90,"not_assessed":3,)"
                R"("not_assessed_reasons":{"missing_replicate":2,"threshold_unreachable":1},"percent_outliers":25.0,)"
                R"("qc_incomplete":true,"schema_version":1},"bigger":1,"expected":4,"missing":1,"normal":2,)"
                R"("percent_normal":null,"plate":)" +
                kPlateASorted + R"(,"smaller":0}]}})");
}

// The records of a list are formatted in blocks; lists of every length around the block size come
// out whole, in order and comma-separated, on one thread and on eight.
TEST(QcOutput, SummaryListsOfAnyLengthKeepTheirRecordsInOrder) {
  for (const std::size_t count : {0, 1, 63, 64, 65, 200}) {
    core::FlatQcSummary summary;
    std::string rows;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string condition = "c" + std::to_string(i);
      summary.condition_variance.push_back({condition, std::nullopt, "b1", std::nullopt, std::nullopt, 1.0});
      if (i > 0) rows += ',';
      rows += R"({"condition":")" + condition +
              R"(","batch":"b1","mean_u_variance":null,"mean_p_variance":null,"direct_variance":1.0})";
    }
    testing::ScratchDir dir;
    for (const std::size_t threads : {1, 8}) {
      ASSERT_TRUE(testing::run_in_pool(threads, [&] {
        return write_qc_summary_json(dir.path() / "summary.json", true, summary);
      }));
      const std::string text = dir.read("summary.json");
      EXPECT_EQ(text.substr(0, text.find(R"(,"diagnostics")")),
                R"({"plate_normality":[],"replicate_mean_p":[],"condition_variance":[)" + rows + "]")
          << count << " records on " << threads << " threads";
    }
  }
}

// Both files of the command on a screen of many groups, computed and written on one thread and on
// eight: the same bytes, and the bytes the command has always written (digests, so that any change in a
// value, a list's order or a key shows).
TEST(QcOutput, BothFilesAreFixedAndIndependentOfTheThreadCount) {
  struct Case {
    core::AnalysisProfile profile;
    std::string_view summary_sha256;
    std::string_view observations_sha256;
  };
  const Case cases[] = {
      {testing::quorvane, "ac0c2664d8870abaffef7f82a776486b585475be440df3ea4194387e843840bd",
       "095129660a64ec95e8cff99c68fbc2eab00ddf041e85df9d511e18346a703651"},
      {testing::scientific_v2, "4f5ca84913b6fb885cfecf511e1b3d1393c9b75780ae99215e72f8d895818e99",
       "49f33f8b194546efa37ef430ab6be0174e91a9dc3564d7e104022c48ffe687f6"},
  };
  for (const Case& c : cases) {
    const core::NormalizedDataset dataset = testing::varied_screen(c.profile, 60);
    core::ZQcConfig z = testing::z_config(c.profile);
    z.grouping = core::ZQcGrouping::within_batch;
    const core::PlateQcConfig plates = testing::plate_config(c.profile);
    testing::ScratchDir dir;
    const auto digests = [&](const std::string& name) {
      const auto summary = core::run_flat_qc_summary(dataset, z, plates, "hash");
      EXPECT_TRUE(summary.has_value());
      EXPECT_TRUE(write_qc_summary_json(dir.path() / (name + "-summary.json"), false, *summary));
      const auto observed_z = core::run_z_score_qc_uncancellable(dataset, z);
      const auto observed_plates = core::run_plate_mann_whitney_qc_uncancellable(dataset, plates);
      EXPECT_TRUE(observed_z.has_value() && observed_plates.has_value());
      const auto conditions = core::compute_condition_statistics_uncancellable(dataset, &*observed_plates);
      const auto document = build_qc_observations_document(*observed_z, *observed_plates, conditions, "hash");
      EXPECT_TRUE(document.has_value());
      EXPECT_TRUE(write_json_value_file(dir.path() / (name + "-observations.json"), *document, false));
      return std::pair(platform::sha256_hex(dir.read(name + "-summary.json")),
                       platform::sha256_hex(dir.read(name + "-observations.json")));
    };
    const auto one = testing::run_in_pool(1, [&] { return digests("one"); });
    EXPECT_EQ(one.first, c.summary_sha256) << core::analysis_profile_file_text(c.profile);
    EXPECT_EQ(one.second, c.observations_sha256) << core::analysis_profile_file_text(c.profile);
    EXPECT_EQ(testing::run_in_pool(8, [&] { return digests("eight"); }), one);
  }
}

}  // namespace
}  // namespace qc_output_test
}  // namespace tarvix::cli
