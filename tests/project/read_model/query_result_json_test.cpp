#include "project/read_model/query_result_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarvix::project {
namespace {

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
  view.original = {core::Branch::original, 2, {0, 3, 1, 0}, 3, 4, {}};
  view.original.statistics.observation_count = 4;
  view.original.statistics.pearson_r = std::numeric_limits<double>::quiet_NaN();
  view.original.statistics.p_value = 1e-7;
  view.original.statistics.seed = 9;
  view.curated = {core::Branch::curated, 2, {0, 0, 0, 0}, 0, 0, {}};
  view.curated.statistics.ci95_high = 1.0;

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

}  // namespace
}  // namespace tarvix::project
