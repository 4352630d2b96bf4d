// The Z-score QC audit: every observation of a Z-score QC run with its z value, class and reason,
// every plate summary with its assessment, and the run's diagnostics, as one compact JSON object
// streamed into an open file through an 8192-byte buffer; also the plate summary objects that other
// JSON documents share with it.
// Thread-safety: stateless; reads the audit only.
#pragma once

#include <string>

#include "core/qc/z_score.hpp"
#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"
#include "platform/json_writer.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

// observations, plates and diagnostics, each in the order the Z-score QC produced them.
using ZQcAudit = ZQcResult;

// One plate summary as an object (the assessment left out when absent, absent or non-finite
// numbers as null), and the assessment object inside it.
void write_plate_z_summary_json(platform::JsonWriter& writer, const PlateZSummary& plate);
void write_z_assessment_json(platform::JsonWriter& writer, const ZAssessmentSummary& assessment);

// Writes the whole content into `file` (the open temporary file of the caller's atomic write, which
// also owns the existence check, the flush to disk, the rename and the clean-up). A write failing
// while the content streams, or a diagnostic path that is not UTF-8, gives CoreError::Serialization
// with the failure's text; a failure of the final flush gives CoreError::Io at `target`.
Result<void> write_z_qc_audit_json(const ZQcAudit& audit, const platform::Location& target, platform::ByteSink& file);

}  // namespace tarvix::core
