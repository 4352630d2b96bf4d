// Plate keys carried by a plate file's own name: condition__[detail__]source_plate__batch__replicate,
// read from the name's stem, so that a folder of plate files can be taken in without a manifest.
// Thread-safety: stateless; reads only the path text, never the file.
#pragma once

#include <filesystem>

#include "core/ingest/manifest.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// The record's path is `path` unchanged; the fields are copied from the stem exactly as they stand.
Result<ManifestRecord> manifest_record_from_file_name(const std::filesystem::path& path);

}  // namespace tarvix::core
