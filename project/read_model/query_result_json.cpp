/*
 * Turns a query result into JSON by passing its records, member by member, to a streaming writer.
 * serialize_query_result_json visits the result variant, and the chosen payload writer runs inside
 * the envelope, right after the "value" key. The payload writers defined here open and close their
 * own object, while the member writers they call begin with a key and so need an object that is
 * already open. The JsonWriter is the only shared state: the order of calls is the order of the
 * text, and nothing is rolled back. A path that cannot be written returns at once and leaves the
 * open objects and arrays unclosed.
 */
#include "project/read_model/query_result_json.hpp"

#include <variant>

#include "core/domain/branch.hpp"
#include "core/domain/qc_metric.hpp"
#include "core/settings/settings_enum.hpp"
#include "project/read_model/qc_summary_json.hpp"
#include "project/read_model/snapshot_json.hpp"

namespace tarvix::project {

using platform::JsonWriter;

namespace {

// One payload writer per result kind, each writing the payload object where a value is expected.
struct PayloadWriter {
  // Borrowed for the length of one visit. The call operators are const yet can still write,
  // because constness does not reach through a reference.
  JsonWriter& writer;

  // Status and check answers share one payload shape, so a reader can tell them apart only by the
  // envelope's kind name.
  Result<void> operator()(const SnapshotAnswer& answer) const { return write_project_snapshot_json(answer.snapshot, writer); }
  Result<void> operator()(const CheckAnswer& answer) const { return write_project_snapshot_json(answer.snapshot, writer); }
  Result<void> operator()(const ThresholdPreview& preview) const { return done(write_threshold_preview_json, preview); }
  Result<void> operator()(const CurationSummary& summary) const { return done(write_curation_summary_json, summary); }
  Result<void> operator()(const PreparePreview& preview) const { return write_prepare_preview_json(preview, writer); }
  Result<void> operator()(const ArtifactPage& page) const { return done(write_artifact_page_json, page); }
  Result<void> operator()(const HistogramView& view) const { return done(write_histogram_view_json, view); }
  Result<void> operator()(const core::QcComponentsResult& result) const { return write_qc_state_view_json(result, writer); }
  Result<void> operator()(const QcThresholdLossView& view) const { return done(write_qc_threshold_loss_json, view); }
  Result<void> operator()(const core::ReproducibilityDensityView& view) const {
    return done(write_reproducibility_density_view_json, view);
  }
  Result<void> operator()(const CosineDensityView& view) const { return done(write_cosine_density_json, view); }
  Result<void> operator()(const ComparisonPlotView& view) const { return done(write_comparison_plot_json, view); }

  // Lets writers that return void take part in the visit, since std::visit needs the same return
  // type from each overload. Payload is deduced from both the function pointer and the argument,
  // so pairing a writer with the wrong record type does not compile.
  template <typename Payload>
  Result<void> done(void (*write)(const Payload&, JsonWriter&), const Payload& payload) const {
    write(payload, writer);
    return {};
  }
};

}  // namespace

Result<void> serialize_query_result_json(const QueryResult& result, JsonWriter& writer) {
  // The kind name and the payload both follow the variant's active alternative, so they cannot
  // disagree: a HistogramView gives "histogram" and its own object. Capturing result by reference
  // is sound because the envelope calls the lambda before it returns.
  return write_query_result_envelope(writer, query_result_kind_name(result),
                                     [&](JsonWriter& payload) { return std::visit(PayloadWriter{payload}, result); });
}

Result<void> write_query_result_envelope(JsonWriter& writer, std::string_view kind,
                                         const QueryPayloadWriter& write_payload) {
  writer.begin_object();
  write_text_member(writer, "result", kind);
  // A key must be followed by exactly one value, so write_payload has to write one whole object,
  // neither nothing nor two values.
  writer.key("value");
  // On failure this returns before end_object, so the envelope stays open and the text written so
  // far is not complete JSON.
  TARVIX_TRY(write_payload(writer));
  writer.end_object();
  return {};
}

// Writes key and array together, so the caller must be inside an open object with no key waiting
// for its value. An empty span still gives the member, as an empty array.
void write_counts_json(JsonWriter& writer, std::span<const std::uint64_t> counts) {
  writer.key("counts");
  writer.begin_array();
  for (const std::uint64_t count : counts) writer.unsigned_integer(count);
  writer.end_array();
}

// The counts and the seed are plain numbers, but each of the four figures between them can be null
// on its own. A reader has to test each one and not infer one from another.
void write_reproducibility_statistics_json(JsonWriter& writer, const core::ReproducibilityStatistics& statistics) {
  writer.key("statistics");
  writer.begin_object();
  write_unsigned_member(writer, "observation_count", statistics.observation_count);
  write_optional_float_member(writer, "pearson_r", statistics.pearson_r);
  write_optional_float_member(writer, "p_value", statistics.p_value);
  write_optional_float_member(writer, "ci95_low", statistics.ci95_low);
  write_optional_float_member(writer, "ci95_high", statistics.ci95_high);
  write_unsigned_member(writer, "bootstrap_resamples", statistics.bootstrap_resamples);
  write_unsigned_member(writer, "seed", statistics.seed);
  writer.end_object();
}

// The caller supplies the member name, so the same shape can appear twice in one object under
// different keys. The bin count, the counts and the maximum are copied from the record; their
// agreement is not checked here, and the maximum is not worked out again from the counts.
void write_reproducibility_density_json(JsonWriter& writer, std::string_view key,
                                        const core::ReproducibilityDensity& density) {
  writer.key(key);
  writer.begin_object();
  write_text_member(writer, "branch", core::branch_name(density.branch));
  write_unsigned_member(writer, "bins", density.bins);
  write_counts_json(writer, density.counts);
  write_unsigned_member(writer, "maximum_pixel_count", density.maximum_pixel_count);
  write_unsigned_member(writer, "plotted_observation_count", density.plotted_observation_count);
  write_reproducibility_statistics_json(writer, density.statistics);
  writer.end_object();
}

void write_reproducibility_density_view_json(const core::ReproducibilityDensityView& view, JsonWriter& writer) {
  writer.begin_object();
  write_text_member(writer, "revision", view.revision);
  // The axis bounds stand once, ahead of both densities, so the original and curated branches are
  // read against the same scale.
  write_float_member(writer, "axis_minimum", view.axis_minimum);
  write_float_member(writer, "axis_maximum", view.axis_maximum);
  write_reproducibility_density_json(writer, "original", view.original);
  write_reproducibility_density_json(writer, "curated", view.curated);
  writer.end_object();
}

void write_histogram_view_json(const HistogramView& view, JsonWriter& writer) {
  writer.begin_object();
  write_text_member(writer, "artifact_id", view.artifact_id);
  write_text_member(writer, "field", view.field);
  // The range may be null while the counts and the two value totals are still written, so a reader
  // must not assume numeric bounds whenever counts are there.
  write_optional_float_member(writer, "minimum", view.minimum);
  write_optional_float_member(writer, "maximum", view.maximum);
  write_counts_json(writer, view.counts);
  write_unsigned_member(writer, "finite_values", view.finite_values);
  write_unsigned_member(writer, "missing_or_invalid_values", view.missing_or_invalid_values);
  writer.end_object();
}

void write_artifact_page_json(const ArtifactPage& page, JsonWriter& writer) {
  writer.begin_object();
  write_text_member(writer, "artifact_id", page.artifact_id);
  write_text_member(writer, "revision", page.revision);
  write_text_list_member(writer, "columns", page.columns);
  writer.key("rows");
  writer.begin_array();
  for (const ArtifactPageRow& row : page.rows) {
    // A row is an object with the single member "cells", not a bare array: two cells a and b
    // become {"cells": ["a", "b"]}. The cells carry no column names, which appear just once, in
    // "columns".
    writer.begin_object();
    write_text_list_member(writer, "cells", row.cells);
    writer.end_object();
  }
  writer.end_array();
  write_unsigned_member(writer, "offset", page.offset);
  write_optional_unsigned_member(writer, "next_offset", page.next_offset);
  // An unknown total is written as null, so it cannot be mistaken for a count of 0.
  write_optional_unsigned_member(writer, "total_rows_if_known", page.total_rows_if_known);
  writer.end_object();
}

void write_criteria_counts_json(JsonWriter& writer, std::span<const std::pair<std::string, std::uint64_t>> counts) {
  writer.key("criteria_counts");
  writer.begin_array();
  for (const auto& [criterion, count] : counts) {
    // Each pair becomes a two-element array, for example ["x", 3], and not a member of an object.
    // That keeps the order of the input and would keep a repeated criterion as two entries.
    writer.begin_array();
    writer.string(criterion);
    writer.unsigned_integer(count);
    writer.end_array();
  }
  writer.end_array();
}

Result<void> write_path_text_pairs_json(JsonWriter& writer, std::string_view key,
                                        std::span<const PreviewFinding> findings) {
  writer.key(key);
  writer.begin_array();
  for (const PreviewFinding& finding : findings) {
    writer.begin_array();
    // native() gives the path in the platform's own form, which need not be valid UTF-8, so this
    // is the step that can fail. A failure returns with the pair and the outer array still open.
    // The path goes first because readers take the two elements by position.
    TARVIX_TRY(writer.path(finding.path.native()));
    writer.string(finding.text);
    writer.end_array();
  }
  writer.end_array();
  return {};
}

// Fails at the first sample whose path cannot be written, after the samples before it are already
// in the buffer. Of the text members only "detail" may be null.
Result<void> write_accepted_sample_json(JsonWriter& writer, std::span<const core::ManifestRecord> samples) {
  writer.key("accepted_sample");
  writer.begin_array();
  for (const core::ManifestRecord& sample : samples) {
    writer.begin_object();
    TARVIX_TRY(write_path_member(writer, "path", sample.path.native()));
    write_text_member(writer, "condition", sample.condition);
    write_optional_text_member(writer, "detail", sample.detail);
    write_text_member(writer, "source_plate", sample.source_plate);
    write_text_member(writer, "batch", sample.batch);
    write_text_member(writer, "replicate", sample.replicate);
    writer.end_object();
  }
  writer.end_array();
  return {};
}

// Writes one member and opens no object, so it must be called inside the entry it describes. Plate
// entries and threshold loss points both go through it, which keeps the key and the metric names
// the same in each series.
void write_criterion_json(JsonWriter& writer, core::QcMetric criterion) {
  write_text_member(writer, "criterion", core::qc_metric_name(criterion));
}

// Each point carries raw counts, not a ratio: threshold 0.5 with 3 failed of 40 gives "threshold":
// 0.5, "failed_count": 3, "total_count": 40, and the reader does any division, including the case
// of a total of 0.
void write_threshold_loss_points_json(JsonWriter& writer, std::string_view key,
                                      std::span<const ThresholdLossPoint> points) {
  writer.key(key);
  writer.begin_array();
  for (const ThresholdLossPoint& point : points) {
    writer.begin_object();
    write_criterion_json(writer, point.criterion);
    write_float_member(writer, "threshold", point.threshold);
    write_unsigned_member(writer, "failed_count", point.failed_count);
    write_unsigned_member(writer, "total_count", point.total_count);
    writer.end_object();
  }
  writer.end_array();
}

// The key is fixed, so an object can hold just one such list. Curves and density series share this
// form, and points keep the order of the span, which matters to a reader that joins them into a
// line.
void write_plot_points_json(JsonWriter& writer, std::span<const PlotPoint> points) {
  writer.key("points");
  writer.begin_array();
  for (const PlotPoint& point : points) {
    writer.begin_object();
    write_float_member(writer, "x", point.x);
    write_float_member(writer, "y", point.y);
    writer.end_object();
  }
  writer.end_array();
}

void write_branch_roc_curve_json(JsonWriter& writer, std::string_view key, const BranchRocCurve& curve) {
  writer.key(key);
  writer.begin_object();
  write_text_member(writer, "branch", core::branch_name(curve.branch));
  // The area can be null while the two counts and the points are still written, so its absence
  // does not mean that the curve object is empty.
  write_optional_float_member(writer, "auc", curve.auc);
  write_unsigned_member(writer, "positive_count", curve.positive_count);
  write_unsigned_member(writer, "negative_count", curve.negative_count);
  write_plot_points_json(writer, curve.points);
  writer.end_object();
}

// Copies the counts as the preview holds them; no sum is checked, such as excluded plus retained
// against the physical total. It writes no path, so it has no failure to return and goes through
// done.
void write_threshold_preview_json(const ThresholdPreview& preview, JsonWriter& writer) {
  writer.begin_object();
  write_text_member(writer, "source_revision", preview.source_revision);
  write_unsigned_member(writer, "physical_plate_count", preview.physical_plate_count);
  write_unsigned_member(writer, "excluded_physical_plate_count", preview.excluded_physical_plate_count);
  write_unsigned_member(writer, "retained_physical_plate_count", preview.retained_physical_plate_count);
  write_unsigned_member(writer, "incomplete_z_plate_count", preview.incomplete_z_plate_count);
  write_unsigned_member(writer, "plate_decision_count", preview.plate_decision_count);
  write_unsigned_member(writer, "condition_decision_count", preview.condition_decision_count);
  write_unsigned_member(writer, "overlapping_decision_count", preview.overlapping_decision_count);
  write_criteria_counts_json(writer, preview.criteria_counts);
  write_text_list_member(writer, "sample_identities", preview.sample_identities);
  writer.end_object();
}

// `percent_outliers_max` alone is left out when absent.
void write_threshold_values_json(JsonWriter& writer, const ThresholdValues& thresholds) {
  writer.key("thresholds");
  writer.begin_object();
  write_optional_float_member(writer, "percent_normal_min", thresholds.percent_normal_min);
  // Tested by hand because write_optional_float_member would write a null here and so change the
  // text for records without this value. The test also guards the dereference.
  if (thresholds.percent_outliers_max)
    write_float_member(writer, "percent_outliers_max", *thresholds.percent_outliers_max);
  write_optional_float_member(writer, "mean_p_min", thresholds.mean_p_min);
  write_optional_float_member(writer, "mean_p_variance_max", thresholds.mean_p_variance_max);
  write_optional_float_member(writer, "direct_variance_max", thresholds.direct_variance_max);
  writer.end_object();
}

void write_curation_summary_json(const CurationSummary& summary, JsonWriter& writer) {
  writer.begin_object();
  write_text_member(writer, "revision", summary.revision);
  write_unsigned_member(writer, "original_plate_count", summary.original_plate_count);
  write_unsigned_member(writer, "removed_plate_count", summary.removed_plate_count);
  write_unsigned_member(writer, "retained_plate_count", summary.retained_plate_count);
  write_threshold_values_json(writer, summary.thresholds);
  writer.end_object();
}

// The counts and the samples are separate fields, so the length of a sample list must not be taken
// for the total. Duplicates have a count but no sample. Three steps can meet a bad path, and the
// first that does ends the write, leaving later members out.
Result<void> write_prepare_preview_json(const PreparePreview& preview, JsonWriter& writer) {
  writer.begin_object();
  write_unsigned_member(writer, "accepted_count", preview.accepted_count);
  write_unsigned_member(writer, "rejected_count", preview.rejected_count);
  write_unsigned_member(writer, "duplicate_count", preview.duplicate_count);
  write_text_list_member(writer, "common_phenotypes", preview.common_phenotypes);
  write_unsigned_member(writer, "schema_difference_count", preview.schema_difference_count);
  TARVIX_TRY(write_path_text_pairs_json(writer, "schema_difference_sample", preview.schema_difference_sample));
  TARVIX_TRY(write_accepted_sample_json(writer, preview.accepted_sample));
  TARVIX_TRY(write_path_text_pairs_json(writer, "rejected_sample", preview.rejected_sample));
  writer.end_object();
  return {};
}

void write_qc_threshold_loss_json(const QcThresholdLossView& view, JsonWriter& writer) {
  writer.begin_object();
  write_text_member(writer, "revision", view.revision);
  write_text_member(writer, "branch", core::branch_name(view.branch));
  write_unsigned_member(writer, "plate_group_count", view.plate_group_count);
  write_unsigned_member(writer, "incomplete_z_plate_count", view.incomplete_z_plate_count);
  writer.key("plate_series");
  writer.begin_array();
  // Plate losses nest one level deeper than the two series after them. An entry with threshold 0.5
  // and groups (0, 7) and (25, 2) becomes one object whose "groups" array holds two objects, with
  // failed_percent 0 and group_count 7, then 25 and 2.
  for (const PlateThresholdLoss& entry : view.plate_series) {
    writer.begin_object();
    write_criterion_json(writer, entry.criterion);
    write_float_member(writer, "threshold", entry.threshold);
    writer.key("groups");
    writer.begin_array();
    for (const FailedPercentCount& group : entry.groups) {
      writer.begin_object();
      write_float_member(writer, "failed_percent", group.failed_percent);
      write_unsigned_member(writer, "group_count", group.group_count);
      writer.end_object();
    }
    // The inner array must close before the entry's object, in the reverse of the opening order,
    // or the brackets would not nest.
    writer.end_array();
    writer.end_object();
  }
  writer.end_array();
  write_threshold_loss_points_json(writer, "condition_mw_series", view.condition_mw_series);
  write_threshold_loss_points_json(writer, "direct_variance_series", view.direct_variance_series);
  writer.end_object();
}

void write_cosine_density_json(const CosineDensityView& view, JsonWriter& writer) {
  writer.begin_object();
  write_text_member(writer, "revision", view.revision);
  write_text_member(writer, "comparison_mode", core::settings_enum_text(view.comparison_mode));
  writer.key("series");
  writer.begin_array();
  // The series form a flat list, so each one names its branch and its same_operon flag; a reader
  // should pick a series by these two and not by its position. The bandwidth may be null even when
  // the series is listed.
  for (const CosineDensitySeries& series : view.series) {
    writer.begin_object();
    write_text_member(writer, "branch", core::branch_name(series.branch));
    write_bool_member(writer, "same_operon", series.same_operon);
    write_unsigned_member(writer, "observation_count", series.observation_count);
    write_optional_float_member(writer, "bandwidth", series.bandwidth);
    write_plot_points_json(writer, series.points);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

void write_comparison_plot_json(const ComparisonPlotView& view, JsonWriter& writer) {
  writer.begin_object();
  write_text_member(writer, "revision", view.revision);
  write_text_member(writer, "comparison_mode", core::settings_enum_text(view.comparison_mode));
  write_branch_roc_curve_json(writer, "original", view.original);
  write_branch_roc_curve_json(writer, "curated", view.curated);
  // Taken from the view and not subtracted here, so it can be null independently of the two
  // curves' own "auc" members.
  write_optional_float_member(writer, "delta_auc", view.delta_auc);
  writer.end_object();
}

}  // namespace tarvix::project
