/*
 * Turns one reading of the stage states into the next step of a run. decide_run_step picks a
 * helper by the reading, and that helper checks its stages in a fixed order and returns at the
 * first one that settles the step. Nothing is remembered between calls, so the caller passes newly
 * read states after a stage has run.
 */
#include "project/stages/run_possible_plan.hpp"

namespace tarvix::project {
namespace {

bool outputs_need_updating(const StageStateList& states, const std::function<bool(ProjectStage)>& outputs_present) {
  for (const auto& [stage, state] : states) {
    if (state == StageState::complete) continue;
    if (state == StageState::stale) return true;
    // Leftover outputs count even when the stage itself could run: a ready normalize with files on
    // disk stops the run instead of overwriting them.
    if ((state == StageState::not_ready || state == StageState::ready) && outputs_present(stage)) return true;
  }
  return false;
}

Result<bool> is_complete(const StageStateList& states, ProjectStage stage) {
  auto state = TARVIX_TRY(find_stage_state(states, stage));
  return state == StageState::complete;
}

Result<RunStep> decide_at_start(const StageStateList& states,
                                const std::function<bool(ProjectStage)>& outputs_present) {
  // Asked before prepare is looked at, so one stale stage gives the update stop even when prepare
  // is incomplete too.
  if (outputs_need_updating(states, outputs_present)) return RunStep::stop_outputs_need_updating;
  auto prepared = TARVIX_TRY(is_complete(states, ProjectStage::prepare));
  if (!prepared) return RunStep::stop_prepare_required;
  auto normalized = TARVIX_TRY(is_complete(states, ProjectStage::normalize));
  return normalized ? RunStep::go_on : RunStep::run_normalize;
}

Result<RunStep> decide_after_normalize(const StageStateList& states) {
  auto approved = TARVIX_TRY(is_complete(states, ProjectStage::thresholds));
  if (!approved) return RunStep::stop_thresholds_not_approved;
  auto scored = TARVIX_TRY(is_complete(states, ProjectStage::score));
  return scored ? RunStep::go_on : RunStep::score_due;
}

Result<RunStep> decide_after_score(const StageStateList& states) {
  auto compared = TARVIX_TRY(is_complete(states, ProjectStage::compare));
  return compared ? RunStep::finished : RunStep::compare_due;
}

}  // namespace

Result<RunStep> decide_run_step(const StageStateList& states, RunReading reading,
                                const std::function<bool(ProjectStage)>& outputs_present) {
  switch (reading) {
    case RunReading::start:
      return decide_at_start(states, outputs_present);
    case RunReading::after_normalize:
      return decide_after_normalize(states);
    case RunReading::after_score:
      return decide_after_score(states);
  }
  // Reached only by a value outside the three enumerators, since each case above returns.
  return std::unexpected(CoreError::internal_invariant("unknown run reading"));
}

}  // namespace tarvix::project
