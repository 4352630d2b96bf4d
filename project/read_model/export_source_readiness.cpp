/*
 * Gates an export on a single snapshot of the project, refusing a running operation first and an
 * unfinished owning stage second, and asks for the record's location only once both checks pass.
 */
#include "project/read_model/export_source_readiness.hpp"

#include <algorithm>
#include <string>

#include "project/read_model/project_snapshot.hpp"

namespace tarvix::project {

Result<platform::Location> check_export_source_ready(const platform::OpenFolder& root, ArtifactId record) {
  const ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot(root, false));
  // Tested before the stage, so while an operation runs the caller is told to wait even if the
  // stage is incomplete too.
  if (snapshot.active_operation)
    return std::unexpected(CoreError::invalid_configuration("wait for the active project operation before exporting"));
  const RegisteredArtifact& artifact = lookup_registered_artifact(record);
  if (artifact.stage) {
    // A stage the snapshot does not list matches nothing and is refused like an incomplete one.
    const bool complete = std::any_of(snapshot.stages.begin(), snapshot.stages.end(), [&](const StageStatus& status) {
      return status.stage == *artifact.stage && status.state == StageState::complete;
    });
    if (!complete)
      return std::unexpected(CoreError::invalid_configuration(std::string(project_stage_text(*artifact.stage)) +
                                                              " must be complete and current before exporting"));
  }
  return registered_artifact_path(root, record);
}

}  // namespace tarvix::project
