// The JSON text of a read-model query result: an envelope {"result": kind name, "value": payload} in
// the pretty layout, the payload one level deep, members in record order, absent optional values as
// null, doubles in the shared JSON number form (null when not finite).
// Failures: only a path that is not valid UTF-8 ("path contains invalid UTF-8 characters"); the
// caller discards the partly written buffer.
// Thread-safety: stateless; a writer belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/reproducibility/reproducibility_result_file.hpp"
#include "platform/core_error.hpp"
#include "platform/json_writer.hpp"
#include "project/read_model/artifact_page.hpp"
#include "project/read_model/histogram_view.hpp"
#include "project/read_model/read_model_query.hpp"

namespace tarvix::project {

// Writes the payload object where a value is expected.
using QueryPayloadWriter = std::function<Result<void>(platform::JsonWriter&)>;

// The whole document of `result`, into a fresh pretty writer.
Result<void> serialize_query_result_json(const QueryResult& result, platform::JsonWriter& writer);

// The envelope around one payload; the writer must be fresh.
Result<void> write_query_result_envelope(platform::JsonWriter& writer, std::string_view kind,
                                         const QueryPayloadWriter& write_payload);

// Payload objects.
void write_reproducibility_density_view_json(const core::ReproducibilityDensityView& view,
                                             platform::JsonWriter& writer);
void write_histogram_view_json(const HistogramView& view, platform::JsonWriter& writer);
void write_artifact_page_json(const ArtifactPage& page, platform::JsonWriter& writer);
void write_threshold_preview_json(const ThresholdPreview& preview, platform::JsonWriter& writer);
void write_curation_summary_json(const CurationSummary& summary, platform::JsonWriter& writer);
Result<void> write_prepare_preview_json(const PreparePreview& preview, platform::JsonWriter& writer);
void write_qc_threshold_loss_json(const QcThresholdLossView& view, platform::JsonWriter& writer);
void write_cosine_density_json(const CosineDensityView& view, platform::JsonWriter& writer);
void write_comparison_plot_json(const ComparisonPlotView& view, platform::JsonWriter& writer);

// Member writers.
void write_counts_json(platform::JsonWriter& writer, std::span<const std::uint64_t> counts);
void write_reproducibility_density_json(platform::JsonWriter& writer, std::string_view key,
                                        const core::ReproducibilityDensity& density);
void write_reproducibility_statistics_json(platform::JsonWriter& writer,
                                           const core::ReproducibilityStatistics& statistics);
void write_plot_points_json(platform::JsonWriter& writer, std::span<const PlotPoint> points);
void write_criterion_json(platform::JsonWriter& writer, core::QcMetric criterion);
// A member holding a list of ThresholdLossPoint objects.
void write_threshold_loss_points_json(platform::JsonWriter& writer, std::string_view key,
                                      std::span<const ThresholdLossPoint> points);
void write_criteria_counts_json(platform::JsonWriter& writer,
                                std::span<const std::pair<std::string, std::uint64_t>> counts);
// A member holding a list of [path, text] pairs; a path that is not UTF-8 fails the write.
Result<void> write_path_text_pairs_json(platform::JsonWriter& writer, std::string_view key,
                                        std::span<const PreviewFinding> findings);
Result<void> write_accepted_sample_json(platform::JsonWriter& writer, std::span<const core::ManifestRecord> samples);
void write_branch_roc_curve_json(platform::JsonWriter& writer, std::string_view key, const BranchRocCurve& curve);

}  // namespace tarvix::project
