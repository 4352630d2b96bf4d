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

namespace tarvix::project {

// Writes the payload object where a value is expected.
using QueryPayloadWriter = std::function<Result<void>(platform::JsonWriter&)>;

// The envelope around one payload; the writer must be fresh.
Result<void> write_query_result_envelope(platform::JsonWriter& writer, std::string_view kind,
                                         const QueryPayloadWriter& write_payload);

// Payload objects.
void write_reproducibility_density_view_json(const core::ReproducibilityDensityView& view,
                                             platform::JsonWriter& writer);
void write_histogram_view_json(const HistogramView& view, platform::JsonWriter& writer);
void write_artifact_page_json(const ArtifactPage& page, platform::JsonWriter& writer);

// Member writers.
void write_counts_json(platform::JsonWriter& writer, std::span<const std::uint64_t> counts);
void write_reproducibility_density_json(platform::JsonWriter& writer, std::string_view key,
                                        const core::ReproducibilityDensity& density);
void write_reproducibility_statistics_json(platform::JsonWriter& writer,
                                           const core::ReproducibilityStatistics& statistics);

}  // namespace tarvix::project
