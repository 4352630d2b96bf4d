// Single-record JSON files read whole into their record: a project's registered threshold decision,
// its exclusion plan and a stage manifest. Each file must hold one JSON value (at most 127 nested
// levels) with nothing but whitespace after it. A file that cannot be opened or read is CoreError::Io at its path; one that is
// not a regular file or is larger than the record bound is CoreError::Parse at its path; everything
// the parser refuses is CoreError::Serialization "{message} at line L column C".
// Thread-safety: stateless; every call owns its file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/curation/curation_records.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/stage_manifest.hpp"

namespace tarvix::project {

// Project records are small; a file beyond this bound is refused before it is read whole.
inline constexpr std::uint64_t kMaxRecordFileBytes = 64 * 1024 * 1024;

// The bytes of a project record, read by the one whole-file reader: opened read-only without waiting
// on a FIFO or device, which are refused ("not a regular file"), as is a file above
// kMaxRecordFileBytes ("file exceeds {} bytes").
Result<std::string> read_record_file_bytes(const platform::Location& path);

// The decision and the plan must be UTF-8 text: other bytes are CoreError::Io at the path.
// JSON whatever the file's name; the map form refuses keys other than the nine fields.
Result<core::ThresholdDecision> read_threshold_decision_file(const platform::Location& path);
// JSON whatever the file's name; other keys are read as JSON and skipped.
Result<core::ExclusionPlan> read_exclusion_plan_record_file(const platform::Location& path);
Result<StageManifest> read_stage_manifest_file(const platform::Location& path);

}  // namespace tarvix::project
