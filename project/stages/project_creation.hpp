// Creation of a guided project (`big init`): the checks of the request and the target folder, which
// run before any lock, then one locked, transactional operation of its own (there is no project file
// to load yet) that writes the layout: the folders the artifact registry lists for a new project, the
// default "tarvix.json" and the three empty input records.
// A creation that fails after it made the folder or any layout folder removes what it made, so the
// next creation on the same path starts from a folder holding nothing but ".tarvix".
// Thread-safety: runs on the calling thread; the operation lock keeps other processes out from the
// start of the operation to the end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/settings/analysis_profile.hpp"
#include "core/settings/import_settings.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/stages/mutating_operation.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/runtime/operation_lock.hpp"

namespace tarvix::project {

// What `big init` asks for.
struct InitRequest {
  std::filesystem::path root;  // as the user gave it
  std::string phenotype;
  core::AnalysisProfile profile = core::AnalysisProfile::quorvane_compatible_v1;
  std::optional<core::CoordinatePolicy> coordinate_policy;  // required by the scientific profiles
};

// Creates the project and returns the creation's outcome, whose snapshot is the new project's status.
// Refused before anything is made: a blank phenotype, a scientific profile without a coordinate policy,
// a folder holding anything but ".tarvix". The folder is created with its missing ancestors; every
// path after that is its canonical form.
Result<OperationOutcome> create_project(InitRequest request, OperationOptions options);

// Writes the layout into the canonical `root` inside the creation's open transaction and emits the
// "created ..." message. Never replaces a file: an existing one fails with "output exists; use --force".
// A failure leaves the folders made so far; the creation's rollback removes them.
Result<void> write_project_layout(const platform::OpenFolder& root, const std::string& phenotype,
                                  core::AnalysisProfile profile, std::optional<core::CoordinatePolicy> coordinate_policy,
                                  OperationContext& context);

}  // namespace tarvix::project
