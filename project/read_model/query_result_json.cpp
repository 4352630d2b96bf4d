#include "project/read_model/query_result_json.hpp"

#include "core/domain/branch.hpp"
#include "project/read_model/qc_summary_json.hpp"
#include "project/read_model/snapshot_json.hpp"

namespace tarvix::project {

using platform::JsonWriter;

Result<void> write_query_result_envelope(JsonWriter& writer, std::string_view kind,
                                         const QueryPayloadWriter& write_payload) {
  writer.begin_object();
  write_text_member(writer, "result", kind);
  writer.key("value");
  TARVIX_TRY(write_payload(writer));
  writer.end_object();
  return {};
}

void write_counts_json(JsonWriter& writer, std::span<const std::uint64_t> counts) {
  writer.key("counts");
  writer.begin_array();
  for (const std::uint64_t count : counts) writer.unsigned_integer(count);
  writer.end_array();
}

void write_reproducibility_statistics_json(JsonWriter& writer, const core::ReproducibilityStatistics& statistics) {
  writer.key("statistics");
  writer.begin_object();
  write_count_member(writer, "observation_count", statistics.observation_count);
  write_optional_float_member(writer, "pearson_r", statistics.pearson_r);
  write_optional_float_member(writer, "p_value", statistics.p_value);
  write_optional_float_member(writer, "ci95_low", statistics.ci95_low);
  write_optional_float_member(writer, "ci95_high", statistics.ci95_high);
  write_count_member(writer, "bootstrap_resamples", statistics.bootstrap_resamples);
  write_count_member(writer, "seed", statistics.seed);
  writer.end_object();
}

void write_reproducibility_density_json(JsonWriter& writer, std::string_view key,
                                        const core::ReproducibilityDensity& density) {
  writer.key(key);
  writer.begin_object();
  write_text_member(writer, "branch", core::branch_name(density.branch));
  write_count_member(writer, "bins", density.bins);
  write_counts_json(writer, density.counts);
  write_count_member(writer, "maximum_pixel_count", density.maximum_pixel_count);
  write_count_member(writer, "plotted_observation_count", density.plotted_observation_count);
  write_reproducibility_statistics_json(writer, density.statistics);
  writer.end_object();
}

void write_reproducibility_density_view_json(const core::ReproducibilityDensityView& view, JsonWriter& writer) {
  writer.begin_object();
  write_text_member(writer, "revision", view.revision);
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
  write_optional_float_member(writer, "minimum", view.minimum);
  write_optional_float_member(writer, "maximum", view.maximum);
  write_counts_json(writer, view.counts);
  write_count_member(writer, "finite_values", view.finite_values);
  write_count_member(writer, "missing_or_invalid_values", view.missing_or_invalid_values);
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
    writer.begin_object();
    write_text_list_member(writer, "cells", row.cells);
    writer.end_object();
  }
  writer.end_array();
  write_count_member(writer, "offset", page.offset);
  write_optional_unsigned_member(writer, "next_offset", page.next_offset);
  write_optional_unsigned_member(writer, "total_rows_if_known", page.total_rows_if_known);
  writer.end_object();
}

}  // namespace tarvix::project
