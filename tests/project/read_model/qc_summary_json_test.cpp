/*
 * Pins the JSON text that write_qc_state_view_json produces for a set of quality-control results.
 * One test compares a complete document character by character, which fixes member order,
 * indentation and number format. The other looks for fragments that cover the remaining forms of
 * optional settings and disabled components. Both pass through record_text, and between them they
 * show when an absent value is written as null and when its member is left out.
 */
#include "project/read_model/qc_summary_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarvix::project {
namespace qc_summary_json_test {
namespace {

using core::ComponentResult;
using core::DisabledComponentReason;

// JSON has no notation for this value, so the tests expect null wherever it is written.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns the text even when writing failed, so the comparison in the test also shows how far the
// writer got. The document ends at its closing brace, without a newline.
std::string record_text(const core::QcComponentsResult& result) {
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  const auto written = write_qc_state_view_json(result, writer);
  EXPECT_TRUE(written) << written.error().message();
  return writer.take_document();
}

// Condition, source plate and batch are fixed, so plates in a test differ only by replicate and
// detail. A missing detail is written as null inside a plate.
core::PlateKey plate(std::string replicate, std::optional<std::string> detail = std::nullopt) {
  return core::PlateKey{{"drug"}, std::move(detail), {"P1"}, {"b1"}, {std::move(replicate)}};
}

TEST(QcSummaryJson, WritesEveryMemberWithItsAbsenceRule) {
  // Two kinds of absence meet in this type: without an assessment the member is omitted, while a
  // missing percentage is written as null. The counts add up: 1 + 0 + 1 + 2 is the 4 expected, and
  // 2 of 4 is 50 percent.
  core::PlateZSummary unassessed{plate("1"), 4, 1, 0, 1, 2, 50.0, std::nullopt};
  core::ZAssessmentSummary assessment;
  // Three assessed and three not assessed make up the 6 expected positions of the second plate,
  // and its three classified ones are 1 smaller, 0 bigger and 2 normal.
  assessment.assessed = 3;
  assessment.not_assessed = 3;
  // Counted in another order than the reasons are declared in.
  assessment.not_assessed_reasons = {{core::ZNotAssessedReason::stopped_after_outlier, 1},
                                     {core::ZNotAssessedReason::insufficient_replication, 2}};
  // An infinite number is written as null, just like a value that is absent.
  assessment.coverage_percent = std::numeric_limits<double>::infinity();
  core::PlateZSummary assessed{plate("2", "low"), 6, 0, 1, 0, 2, std::nullopt, assessment};

  core::MannWhitneyResult statistic;
  statistic.n_a = 3;
  statistic.n_b = 3;
  // The two U values add up to n_a times n_b, 4 + 5 = 3 * 3, and the reported one is the smaller.
  statistic.u_a = 4;
  statistic.u_b = 5;
  statistic.reported_u = 4;
  statistic.p_value = kNaN;
  statistic.alternative = core::MannWhitneyAlternative::historical_half_two_sided;
  statistic.method = core::MannWhitneyMethod::asymptotic;
  statistic.continuity_correction = true;

  core::QcComponentsResult result;
  // The second, empty list holds the diagnostics, which are written as an empty array and not left
  // out.
  result.z_normality = ComponentResult<core::ZNormalitySummary>::computed({{unassessed, assessed}, {}});
  result.plate_mann_whitney = ComponentResult<core::PlateQcResult>::computed(
      {{{plate("1"), plate("2", "low"), statistic}}, {{plate("1"), 1, 0.5, std::nullopt}}, {}});
  // An absent detail is omitted in these summaries, unlike in a plate key, while the absent p
  // variance next to it is written as null.
  result.condition_mw_variance = ComponentResult<std::vector<core::ConditionMwVarianceSummary>>::computed(
      {{"drug", std::nullopt, "b1", 0.25, std::nullopt}});
  // A disabled component keeps the same state and value members, with the reason as the content of
  // value.
  result.direct_variance =
      ComponentResult<std::vector<core::DirectVarianceSummary>>::disabled(DisabledComponentReason::user_requested);
  // These switches are written on their own and not derived from the component results, so the
  // test sets this one to agree with the disabled result above.
  result.components.direct_variance = false;
  result.z_configuration.threshold = 3;
  // Differs from the profile left at its default in the z configuration, so the output would
  // reveal the two being mixed up.
  result.plate_configuration.profile = core::AnalysisProfile::scientific_v2;
  result.source_hash = "abc";

  // Floating-point values keep a decimal part, as in 4.0 and 3.0, while counts such as 4 have
  // none. Settings the test leaves alone, for example exact_limit 200, pin the defaults. Optional
  // switches that were never set do not appear in either configuration.
  EXPECT_EQ(record_text(result), R"({
  "z_normality": {
    "state": "computed",
    "value": {
      "plates": [
        {
          "plate": {
            "condition": "drug",
            "detail": null,
            "source_plate": "P1",
            "batch": "b1",
            "replicate": "1"
          },
          "expected": 4,
          "missing": 1,
          "smaller": 0,
          "bigger": 1,
          "normal": 2,
          "percent_normal": 50.0
        },
        {
          "plate": {
            "condition": "drug",
            "detail": "low",
            "source_plate": "P1",
            "batch": "b1",
            "replicate": "2"
          },
          "expected": 6,
          "missing": 0,
          "smaller": 1,
          "bigger": 0,
          "normal": 2,
          "percent_normal": null,
          "assessment": {
            "schema_version": 1,
            "assessed": 3,
            "not_assessed": 3,
            "not_assessed_reasons": {
              "insufficient_replication": 2,
              "stopped_after_outlier": 1
            },
            "percent_outliers": null,
            "coverage_percent": null,
            "minimum_coverage_percent": 100,
            "qc_incomplete": false,
            "duplicate_positions": 0,
            "mean_duplicate_absolute_difference": null
          }
        }
      ],
      "diagnostics": []
    }
  },
  "plate_mann_whitney": {
    "state": "computed",
    "value": {
      "pairs": [
        {
          "plate_a": {
            "condition": "drug",
            "detail": null,
            "source_plate": "P1",
            "batch": "b1",
            "replicate": "1"
          },
          "plate_b": {
            "condition": "drug",
            "detail": "low",
            "source_plate": "P1",
            "batch": "b1",
            "replicate": "2"
          },
          "statistic": {
            "n_a": 3,
            "n_b": 3,
            "u_a": 4.0,
            "u_b": 5.0,
            "reported_u": 4.0,
            "p_value": null,
            "alternative": "historical_half_two_sided",
            "method": "asymptotic",
            "ties": false,
            "continuity_correction": true
          }
        }
      ],
      "replicates": [
        {
          "plate": {
            "condition": "drug",
            "detail": null,
            "source_plate": "P1",
            "batch": "b1",
            "replicate": "1"
          },
          "comparisons": 1,
          "mean_u": 0.5,
          "mean_p": null
        }
      ],
      "diagnostics": []
    }
  },
  "condition_mw_variance": {
    "state": "computed",
    "value": [
      {
        "condition": "drug",
        "batch": "b1",
        "mean_u_variance": 0.25,
        "mean_p_variance": null
      }
    ]
  },
  "direct_variance": {
    "state": "disabled",
    "value": {
      "reason": "user_requested"
    }
  },
  "components": {
    "z_normality": true,
    "plate_mann_whitney": true,
    "condition_mw_variance": true,
    "direct_variance": false
  },
  "z_configuration": {
    "profile": "quorvane_compatible_v1",
    "threshold": 3.0,
    "grouping": "within_batch"
  },
  "plate_configuration": {
    "profile": "scientific_v2",
    "exact_limit": 200,
    "continuity_correction": true,
    "minimum_sample": 2
  },
  "source_hash": "abc"
})");
}

TEST(QcSummaryJson, WritesPresentOptionalSettingsAndANonFiniteThresholdAsNull) {
  core::QcComponentsResult result;
  const auto disabled = DisabledComponentReason::dependency_disabled;
  // The same reason serves three components, which also covers the one the first test does not
  // use.
  result.z_normality = ComponentResult<core::ZNormalitySummary>::disabled(disabled);
  result.plate_mann_whitney = ComponentResult<core::PlateQcResult>::disabled(disabled);
  result.condition_mw_variance = ComponentResult<std::vector<core::ConditionMwVarianceSummary>>::disabled(disabled);
  // Negative zero has to keep its sign and is written as -0.0. The detail is present this time, so
  // its member appears.
  result.direct_variance = ComponentResult<std::vector<core::DirectVarianceSummary>>::computed(
      {{"drug", "low", "b1", -0.0}});
  // The values fill the fields in declaration order. The switches alternate between true and
  // false, so swapping two neighbours would change the text.
  result.z_configuration = {true, false, true, false, true, 80, core::AnalysisProfile::scientific_v1, kNaN,
                            core::ZQcGrouping::across_batches};
  // Set to false on purpose: a switch is written when it has a value, whatever that value is.
  result.plate_configuration.retain_untestable_replicates = false;

  const std::string text = record_text(result);
  // The fragments must match the document's line breaks and indentation exactly, so a change in
  // nesting depth breaks them too.
  EXPECT_NE(text.find(R"("z_normality": {
    "state": "disabled",
    "value": {
      "reason": "dependency_disabled"
    }
  })"),
            std::string::npos);
  EXPECT_NE(text.find(R"(    "value": [
      {
        "condition": "drug",
        "detail": "low",
        "batch": "b1",
        "direct_variance": -0.0
      }
    ])"),
            std::string::npos);
  // Covers the end of one object and the start of the next, which also fixes their order. The
  // whole document is printed on failure, since a failed search alone shows nothing of it.
  EXPECT_NE(text.find(R"("z_configuration": {
    "check_all_replicates": true,
    "use_available_replicates": false,
    "respect_batch_grouping": true,
    "report_unassessed_z": false,
    "require_informative_z": true,
    "minimum_z_coverage_percent": 80,
    "profile": "scientific_v1",
    "threshold": null,
    "grouping": "across_batches"
  },
  "plate_configuration": {
    "retain_untestable_replicates": false,
    "profile": "quorvane_compatible_v1",)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qc_summary_json_test
}  // namespace tarvix::project
