#include "project/stages/curation_stage.hpp"

namespace tarvix::project {

Result<CurationOutcome> apply_threshold_decision(const CurationInputs&, bool, StageOperation&) {
  return std::unexpected(CoreError::internal_invariant("curation is not available yet"));
}

}  // namespace tarvix::project
