// The project check: whether the last committed state of a project is whole and consistent. The
// ordinary check loads the project file, refuses any stale stage and reads every dataset cache as its
// stage. The deep check also judges the stages by re-hashing their recorded files (the normalize stage
// records the plate files with the hashes of the bytes it imported, so data imported from other bytes
// than the plate files hold now is stale; a record of an earlier version, which holds no plate file, is
// judged by what prepare recorded of them), and follows the contents along the chain of derivation:
// imported -> original normalized -> original QC summary ->
// threshold decision, plan and curated dataset; then a non-empty gene map once scoring is recorded and
// both kinds of gene pairs once comparison is recorded.
// Thread-safety: reads only, on the calling thread, and takes no lock; under a concurrent mutation a
// file changing between two steps shows as a failure of the later step. Nothing is ever written.
#pragma once

#include <filesystem>

#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/stage_states.hpp"

namespace tarvix::project {

// Nothing, or the first failure.
Result<void> validate_project_stages(const platform::OpenFolder& root, bool deep);
// The same, giving the stages as the check judged them, so that a report of the project built right
// after needs not judge them (and, deep, read every recorded file) a second time.
Result<std::vector<StageEvaluation>> validate_and_evaluate_project_stages(const platform::OpenFolder& root, bool deep);

}  // namespace tarvix::project
