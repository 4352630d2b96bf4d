// Whether an export may read its source now: no project operation is running and the stage owning the
// exported record is complete and current.
// Thread-safety: stateless; the check only reads the project's records and takes no lock.
#pragma once

#include <filesystem>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/artifact_registry.hpp"

namespace tarvix::project {

// The record's path in the project, once the snapshot shows no active operation ("wait for the active
// project operation before exporting") and the record's owning stage complete ("{stage} must be
// complete and current before exporting"); records without an owning stage check only the former.
Result<platform::Location> check_export_source_ready(const platform::OpenFolder& root, ArtifactId record);

}  // namespace tarvix::project
