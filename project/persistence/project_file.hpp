// Loading, validating and rewriting a project's "tarvix.json".
// Loading reads the whole file (a regular file within the record bound), decodes one JSON value with
// nothing but whitespace after it and validates the record. Failures: CoreError::Io at the file when
// it cannot be read; CoreError::Serialization "{reader's text} at line L column C" for anything the
// reader refuses (nothing is defaulted past an error); CoreError::InvalidConfiguration with the text
// of the first validation rule that fails.
// Writing replaces the file in one atomic rename; a failed write leaves the old file as it was.
// Thread-safety: stateless; callers serialize writers of one project through its operation lock.
#pragma once

#include <filesystem>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"

namespace tarvix::project {

// "{root}/tarvix.json".
platform::Location project_config_path(const platform::OpenFolder& root);

Result<ProjectConfig> load_project_config(const platform::OpenFolder& root);

// Refuses a project whose registered records, stage manifests or runtime lock file, or a folder on
// their way, lead outside the project once resolved (require_files_inside_project, naming the link to
// remove); files not yet written pass. A file the user writes by hand (the plate list, the mapping
// inputs, the decision file) that is itself such a link is named as the user's link, with what to do.
// Loading the project file starts with it, so every command, reading or writing, stops there before it
// reads a record through such a link or writes one.
Result<void> require_project_records_inside(const platform::OpenFolder& root);

// The rules in order: the phenotype, the condition-variance dependency, the Z threshold, the Z-QC
// coverage, the minimum experimental replication, then the profiles of the sections normalization,
// z_qc, plate_qc, scoring and comparison against the project's.
Result<void> validate_project_config(const ProjectConfig& config);

// Replaces "tarvix.json" with the written form of `config`; does not validate (callers do first).
Result<void> write_project_config_file(const platform::OpenFolder& root, const ProjectConfig& config);

}  // namespace tarvix::project
