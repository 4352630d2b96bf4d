// What `big run` does next at each point where it reads the stage states: stop for a human or for
// outputs that need an explicit rerun, run a stage, or go on. The fixed sequence is normalize, score,
// compare; it never plans around a stage, never reruns a complete one and never chooses thresholds.
// The gene-map and cluster files are not looked at here: the decision only says that score or compare
// is due, and the caller checks their inputs.
// Thread-safety: pure functions of their arguments; `outputs_present` is called on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/core_error.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/runtime/project_stage.hpp"

namespace tarvix::project {

// The three readings of the stage states: at the start, after normalize had its chance, after score
// had its chance. Each reading sees the manifests the stage before it committed.
enum class RunReading : std::uint8_t { start, after_normalize, after_score };

enum class RunStep : std::uint8_t {
  stop_outputs_need_updating,    // a stale stage, or one not complete that already has outputs
  stop_prepare_required,         // prepare is not complete
  run_normalize,                 // normalize is not complete
  stop_thresholds_not_approved,  // thresholds are not complete
  score_due,                     // score is not complete; its gene map decides whether it runs
  compare_due,                   // compare is not complete; its cluster file decides whether it runs
  go_on,                         // nothing to do at this reading; take the next one
  finished,                      // every stage is complete
};

// `outputs_present` answers whether a stage not yet complete has left records on disk; it is asked
// only at the start, for each not_ready or ready stage in order, until one answers yes.
// A stage missing from `states` fails with InternalInvariant "project stage {Name} has no calculated
// state".
Result<RunStep> decide_run_step(const StageStateList& states, RunReading reading,
                                const std::function<bool(ProjectStage)>& outputs_present);

}  // namespace tarvix::project
