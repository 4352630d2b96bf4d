// The JSON object of a branch's QC run record (the "qc_summary" query result): doubles as the shortest
// text that reads back, ".0" kept, exponent outside 1e-5..1e15, null when not finite or absent.
// Failures: only a diagnostic path that is not valid UTF-8 ("path contains invalid UTF-8 characters");
// the caller discards the partly written buffer.
// Thread-safety: stateless; a writer belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/qc/components.hpp"
#include "platform/core_error.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::project {

// The whole record object, from its opening to its closing brace, where a value is expected.
Result<void> write_qc_state_view_json(const core::QcComponentsResult& result, platform::JsonWriter& writer);

void write_plate_configuration_json(const core::PlateQcConfig& config, platform::JsonWriter& writer);
void write_grouping_json(core::ZQcGrouping grouping, platform::JsonWriter& writer);

}  // namespace tarvix::project
