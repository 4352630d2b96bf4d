/*
 * Pins down the JSON text of query answers, including key order, indentation and number format.
 * Payloads are filled in by hand and go through one of two helpers: result_text names the
 * envelope's kind itself and calls a single payload writer, while serialized hands over a whole
 * QueryResult and lets the kind follow from what it holds. Both return the finished document,
 * which is then compared in full or searched for a fragment. Absent and non-finite numbers are the
 * recurring edge case.
 */
#include "project/read_model/query_result_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarvix::project {
namespace query_result_json_test {
namespace {

// The payload writers return void, but the envelope wants a callback that yields a Result, so the
// lambda wraps the writer and reports success itself.
template <typename Payload>
std::string result_text(std::string_view kind, const Payload& payload, void (*write)(const Payload&, platform::JsonWriter&)) {
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  const auto written = write_query_result_envelope(writer, kind, [&](platform::JsonWriter& w) -> Result<void> {
    write(payload, w);
    return {};
  });
  EXPECT_TRUE(written);
  return writer.take_document();
}

TEST(QueryResultJson, DensityViewInItsEnvelope) {
  core::ReproducibilityDensityView view;
  view.revision = "r1";
  view.axis_maximum = 2.5;
  // Two bins a side give 2 * 2 = 4 counts. The fullest holds 3, and 0 + 3 + 1 + 0 = 4 observations
  // are plotted. The trailing empty braces leave the statistics at their defaults.
  view.original = {core::Branch::original, 2, {0, 3, 1, 0}, 3, 4, {}};
  view.original.statistics.observation_count = 4;
  // JSON has no NaN, so null is expected here, as it is for the interval bounds that stay unset.
  view.original.statistics.pearson_r = std::numeric_limits<double>::quiet_NaN();
  view.original.statistics.p_value = 1e-7;
  view.original.statistics.seed = 9;
  view.curated = {core::Branch::curated, 2, {0, 0, 0, 0}, 0, 0, {}};
  view.curated.statistics.ci95_high = 1.0;

  // The 100 resamples and the curated seed of 0 are defaults that the test never sets. Doubles
  // keep a decimal point, as in 1.0, while counts have none, and the exponent in 1e-7 is not
  // padded.
  EXPECT_EQ(result_text("reproducibility_density", view, write_reproducibility_density_view_json), R"({
  "result": "reproducibility_density",
  "value": {
    "revision": "r1",
    "axis_minimum": 0.0,
    "axis_maximum": 2.5,
    "original": {
      "branch": "original",
      "bins": 2,
      "counts": [
        0,
        3,
        1,
        0
      ],
      "maximum_pixel_count": 3,
      "plotted_observation_count": 4,
      "statistics": {
        "observation_count": 4,
        "pearson_r": null,
        "p_value": 1e-7,
        "ci95_low": null,
        "ci95_high": null,
        "bootstrap_resamples": 100,
        "seed": 9
      }
    },
    "curated": {
      "branch": "curated",
      "bins": 2,
      "counts": [
        0,
        0,
        0,
        0
      ],
      "maximum_pixel_count": 0,
      "plotted_observation_count": 0,
      "statistics": {
        "observation_count": 0,
        "pearson_r": null,
        "p_value": null,
        "ci95_low": null,
        "ci95_high": 1.0,
        "bootstrap_resamples": 100,
        "seed": 0
      }
    }
  }
})");
}

TEST(QueryResultJson, PageAndHistogramWriteAbsentValuesAsNull) {
  const ArtifactPage page{"qc/original-plates.tarvixt", "r2", {"condition"}, {}, 4, std::nullopt, std::nullopt};
  EXPECT_EQ(result_text("artifact_page", page, write_artifact_page_json), R"({
  "result": "artifact_page",
  "value": {
    "artifact_id": "qc/original-plates.tarvixt",
    "revision": "r2",
    "columns": [
      "condition"
    ],
    "rows": [],
    "offset": 4,
    "next_offset": null,
    "total_rows_if_known": null
  }
})");

  // The cell "1e5" reads like a number but must stay a quoted string. With 1 and 7 in place of
  // nullopt, the last two members turn from null into plain integers.
  const ArtifactPage rows{"a", "r", {}, {{{"x", "1e5"}}}, 0, 1, 7};
  EXPECT_NE(result_text("artifact_page", rows, write_artifact_page_json).find(R"("rows": [
      {
        "cells": [
          "x",
          "1e5"
        ]
      }
    ],
    "offset": 0,
    "next_offset": 1,
    "total_rows_if_known": 7)"),
            std::string::npos);

  // A large exponent is written with its plus sign, so 1e16 becomes 1e+16.
  const HistogramView histogram{"a", "score", std::nullopt, 1e16, {}, 0, 2};
  EXPECT_EQ(result_text("histogram", histogram, write_histogram_view_json), R"({
  "result": "histogram",
  "value": {
    "artifact_id": "a",
    "field": "score",
    "minimum": null,
    "maximum": 1e+16,
    "counts": [],
    "finite_values": 0,
    "missing_or_invalid_values": 2
  }
})");
}

// A payload converts to QueryResult at the call. After a failed write the result is an empty
// string, so the caller's search fails too instead of reading a half-written document.
std::string serialized(const QueryResult& result) {
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  const auto written = serialize_query_result_json(result, writer);
  EXPECT_TRUE(written) << written.error().message();
  return written ? writer.take_document() : std::string();
}

TEST(QueryResultJson, ThresholdsObjectLeavesOutOnlyAnAbsentPercentOutliersMaximum) {
  CurationSummary summary;
  summary.revision = "r";
  summary.thresholds.percent_normal_min = 80;
  // The fragment runs up to the closing braces, so it also proves that thresholds is the last
  // member and that no percent_outliers_max key stands between its neighbours.
  EXPECT_NE(serialized(summary).find(R"(    "thresholds": {
      "percent_normal_min": 80.0,
      "mean_p_min": null,
      "mean_p_variance_max": null,
      "direct_variance_max": null
    }
  }
})"),
            std::string::npos);

  // A value that is present but not finite keeps its key and is written as null, unlike an absent
  // one, whose key disappears.
  summary.thresholds.percent_outliers_max = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(serialized(summary).find(R"("percent_normal_min": 80.0,
      "percent_outliers_max": null,
      "mean_p_min": null,)"),
            std::string::npos);
}

TEST(QueryResultJson, PreviewPairsAndSamples) {
  ThresholdPreview preview;
  preview.criteria_counts = {{"MeanP", 3}};
  const std::string text = serialized(preview);
  // An empty revision is written as an empty string, not as null.
  EXPECT_TRUE(text.starts_with("{\n  \"result\": \"threshold_preview\",\n  \"value\": {\n    \"source_revision\": \"\",\n"));
  EXPECT_NE(text.find(R"(    "criteria_counts": [
      [
        "MeanP",
        3
      ]
    ],
    "sample_identities": []
  }
})"),
            std::string::npos)
      << text;

  PreparePreview prepare;
  // Accepted entries become objects with named keys, while rejected ones become two-element arrays
  // like the criteria counts above.
  prepare.accepted_sample = {{"plates/a.csv", "drug", std::nullopt, "P1", "b1", "1"}};
  prepare.rejected_sample = {{"plates/b.csv", "unreadable"}};
  EXPECT_NE(serialized(prepare).find(R"(    "accepted_sample": [
      {
        "path": "plates/a.csv",
        "condition": "drug",
        "detail": null,
        "source_plate": "P1",
        "batch": "b1",
        "replicate": "1"
      }
    ],
    "rejected_sample": [
      [
        "plates/b.csv",
        "unreadable"
      ]
    ]
  }
})"),
            std::string::npos);

  // The byte 0xff cannot occur in UTF-8. The dot after it ends the hex escape, so the escape takes
  // in no further characters.
  prepare.rejected_sample = {{"plates/\xff.csv", "unreadable"}};
  // The refusal is expected, so the writer is used directly: serialized would record it as a test
  // failure.
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  const auto refused = serialize_query_result_json(prepare, writer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "serialization error: path contains invalid UTF-8 characters");
}

TEST(QueryResultJson, FigurePayloads) {
  CosineDensityView cosine;
  cosine.revision = "r";
  cosine.comparison_mode = CompareMode::non_averaged;
  cosine.series = {{core::Branch::curated, false, 1, std::nullopt, {}}};
  EXPECT_EQ(serialized(cosine), R"({
  "result": "cosine_density",
  "value": {
    "revision": "r",
    "comparison_mode": "non_averaged",
    "series": [
      {
        "branch": "curated",
        "same_operon": false,
        "observation_count": 1,
        "bandwidth": null,
        "points": []
      }
    ]
  }
})");

  ComparisonPlotView comparison;
  comparison.original = {core::Branch::original, 0.5, 1, 2, {{0.0, 1e-6}}};
  // The curated curve gets nothing but its branch, so its points stay empty and delta_auc is
  // expected as null.
  comparison.curated.branch = core::Branch::curated;
  const std::string plot = serialized(comparison);
  EXPECT_NE(plot.find(R"(    "original": {
      "branch": "original",
      "auc": 0.5,
      "positive_count": 1,
      "negative_count": 2,
      "points": [
        {
          "x": 0.0,
          "y": 1e-6
        }
      ]
    },)"),
            std::string::npos)
      << plot;
  // Matching the end of the text fixes delta_auc as the last member and rules out a trailing
  // newline.
  EXPECT_TRUE(plot.ends_with("\"points\": []\n    },\n    \"delta_auc\": null\n  }\n}"));

  QcThresholdLossView loss;
  loss.branch = core::Branch::curated;
  // The threshold is given as the integer 5 but held as a double, hence 5.0 in the text, while
  // group_count stays 2.
  loss.plate_series = {{core::QcMetric::percent_outliers, 5, {{0.0, 2}}}};
  loss.direct_variance_series = {{core::QcMetric::direct_variance, 1.5, 1, 3}};
  EXPECT_NE(serialized(loss).find(R"(    "plate_series": [
      {
        "criterion": "percent_outliers",
        "threshold": 5.0,
        "groups": [
          {
            "failed_percent": 0.0,
            "group_count": 2
          }
        ]
      }
    ],
    "condition_mw_series": [],
    "direct_variance_series": [
      {
        "criterion": "direct_variance",
        "threshold": 1.5,
        "failed_count": 1,
        "total_count": 3
      }
    ]
  }
})"),
            std::string::npos);
}

}  // namespace
}  // namespace query_result_json_test
}  // namespace tarvix::project
