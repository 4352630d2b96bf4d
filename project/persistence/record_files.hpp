// Single-record JSON files read whole into their record: a project's registered threshold decision and
// a stage manifest. Each file must hold one JSON value (at most 127 nested levels) with nothing but
// whitespace after it. A file that cannot be opened or read is CoreError::Io at its path; everything
// the parser refuses is CoreError::Serialization "{message} at line L column C".
// Thread-safety: stateless; every call owns its file.
#pragma once

#include <filesystem>

#include "core/curation/curation_records.hpp"
#include "platform/core_error.hpp"
#include "project/persistence/stage_manifest.hpp"

namespace tarvix::project {

// JSON whatever the file's name; the map form refuses keys other than the nine fields.
Result<core::ThresholdDecision> read_threshold_decision_file(const std::filesystem::path& path);
Result<StageManifest> read_stage_manifest_file(const std::filesystem::path& path);

}  // namespace tarvix::project
