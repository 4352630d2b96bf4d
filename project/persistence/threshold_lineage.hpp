// Checks that a project's approved threshold decision, the exclusion plan derived from it and the
// curated normalized dataset are still bound, by their SHA-256 hashes, to the files on disk and to the
// project file; and that every dataset cache of the project still reads as its stage. Each check only
// reads, stops at its first failure and returns it; nothing is written, repaired or deleted.
// Thread-safety: stateless; runs on the calling thread and takes no lock. A caller that needs the
// files to stay still holds the project's operation lock; otherwise a file changing between two steps
// shows as a failure of the later step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/analysis_profile.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"

namespace tarvix::project {

// The paths and current hashes the deep project check computes once and hands on.
struct LineageArtifacts {
  platform::Location imported_path;
  platform::Location original_normalized_path;
  platform::Location curated_normalized_path;
  platform::Location original_qc_path;
  std::optional<std::string> imported_hash;             // none when the file did not exist
  std::optional<std::string> original_normalized_hash;  // none when the file did not exist
};

// Passes at once without an exclusion plan, and for a plan that is no record of the project
// (stray_exclusion_plan). Otherwise the decision (read strictly), the plan, the
// source hashes and the project file's recorded decision hash must all agree, the plan must be valid
// for the imported dataset, and a curated dataset, when there is one, must derive from the plan.
Result<void> validate_threshold_lineage(const ProjectConfig& config, const platform::OpenFolder& root,
                                        const LineageArtifacts& artifacts);

// Whether an exclusion plan stands while neither the project file records an approved threshold
// decision nor a decision file stands: a file another hand left (an interrupted approval's, kept as that hand changed it), which nothing reads
// and the next approval replaces.
bool stray_exclusion_plan(const ProjectConfig& config, const platform::OpenFolder& root);

// Passes when no curated dataset exists; else it must be a normalized dataset of `profile` whose
// provenance names `imported_hash` as its parent and the plan file's current hash as its plan.
Result<void> check_curated_normalized_lineage(core::AnalysisProfile profile, const std::filesystem::path& curated_path,
                                              const std::filesystem::path& plan_path, std::string_view imported_hash);

// The hash when present; else InvalidConfiguration "{label} artifact required by threshold lineage is
// missing".
Result<std::string> require_threshold_lineage_artifact(const std::optional<std::string>& hash, std::string_view label);

// Every dataset cache that exists (imported, original normalized, curated normalized) reads as its
// stage; the reader's failure is returned as it gives it.
Result<void> check_dataset_artifacts(const platform::OpenFolder& root);

}  // namespace tarvix::project
