// The decisions of `big run` at each reading of the stage states: which stop, which stage, or go on.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "project/stages/run_possible_plan.hpp"

namespace tarvix::project {
namespace run_possible_plan_test {
namespace {

using S = StageState;
using P = ProjectStage;

// Takes the states by position, in stage order, and pairs each with its stage, so a row of
// arguments reads like the pipeline from prepare to compare.
StageStateList states_of(S prepare, S normalize, S thresholds, S score, S compare) {
  return {{P::prepare, prepare}, {P::normalize, normalize}, {P::thresholds, thresholds},
          {P::score, score},     {P::compare, compare}};
}

// One decision: the stage states, the stages whose outputs are said to exist, the moment of the
// reading, and the step that must follow.
struct Case {
  std::string name;
  StageStateList states;
  std::set<P> with_outputs;
  RunReading reading;
  RunStep expected;
};

TEST(RunPossiblePlan, DecidesEachReading) {
  // From prepared to scored, each list has one more complete stage and the next one ready. The
  // fresh list is the exception, as not even prepare is ready there.
  const auto fresh = states_of(S::not_ready, S::not_ready, S::not_ready, S::not_ready, S::not_ready);
  const auto prepared = states_of(S::complete, S::ready, S::not_ready, S::not_ready, S::not_ready);
  const auto normalized = states_of(S::complete, S::complete, S::ready, S::not_ready, S::not_ready);
  const auto approved = states_of(S::complete, S::complete, S::complete, S::ready, S::not_ready);
  const auto scored = states_of(S::complete, S::complete, S::complete, S::complete, S::ready);
  const auto all_complete = states_of(S::complete, S::complete, S::complete, S::complete, S::complete);
  // The same states can lead to different steps. With normalize complete and thresholds ready, the
  // start goes on, while the reading after normalize stops for approval. At the start, outputs of
  // an unfinished stage outrank the missing prepare, and a stale stage stops the run even when no
  // outputs are reported. Outputs of a complete stage do not stop it.
  const std::vector<Case> cases = {
      {"fresh project", fresh, {}, RunReading::start, RunStep::stop_prepare_required},
      {"fresh project with plates already listed", fresh, {P::prepare}, RunReading::start,
       RunStep::stop_outputs_need_updating},
      {"prepared", prepared, {}, RunReading::start, RunStep::run_normalize},
      {"normalize without manifest but with outputs", prepared, {P::normalize}, RunReading::start,
       RunStep::stop_outputs_need_updating},
      {"stale normalize", states_of(S::complete, S::stale, S::stale, S::not_ready, S::not_ready), {},
       RunReading::start, RunStep::stop_outputs_need_updating},
      {"stale compare only", states_of(S::complete, S::complete, S::complete, S::complete, S::stale), {},
       RunReading::start, RunStep::stop_outputs_need_updating},
      {"outputs of a complete stage are its own", all_complete,
       {P::prepare, P::normalize, P::thresholds, P::score, P::compare}, RunReading::start, RunStep::go_on},
      {"a failed stage is no outputs stop", states_of(S::complete, S::failed, S::not_ready, S::not_ready,
                                                      S::not_ready),
       {}, RunReading::start, RunStep::run_normalize},
      {"normalized at start", normalized, {}, RunReading::start, RunStep::go_on},
      {"thresholds not approved", normalized, {}, RunReading::after_normalize,
       RunStep::stop_thresholds_not_approved},
      {"approved", approved, {}, RunReading::after_normalize, RunStep::score_due},
      {"scored after normalize", scored, {}, RunReading::after_normalize, RunStep::go_on},
      {"scored", scored, {}, RunReading::after_score, RunStep::compare_due},
      {"every stage complete", all_complete, {}, RunReading::after_score, RunStep::finished},
  };
  for (const auto& c : cases) {
    // Whether a stage has outputs is asked through a callback, so the cases can answer from a set
    // and need no project folder.
    const auto step =
        decide_run_step(c.states, c.reading, [&](ProjectStage stage) { return c.with_outputs.contains(stage); });
    ASSERT_TRUE(step.has_value()) << c.name << ": " << step.error().message();
    EXPECT_EQ(*step, c.expected) << c.name;
  }
}

TEST(RunPossiblePlan, AsksForOutputsInStageOrderAndOnlyAtTheStart) {
  const auto states = states_of(S::complete, S::ready, S::not_ready, S::not_ready, S::not_ready);
  std::vector<P> asked;
  const auto ask = [&](ProjectStage stage) {
    asked.push_back(stage);
    return stage == P::score;
  };
  ASSERT_EQ(decide_run_step(states, RunReading::start, ask), RunStep::stop_outputs_need_updating);
  // Prepare is complete and is not asked about. Normalize and thresholds answer no, score answers
  // yes and settles the decision, so compare is not asked.
  EXPECT_EQ(asked, (std::vector<P>{P::normalize, P::thresholds, P::score}));

  // The list is emptied so that the last check sees only the two later readings. Both use states
  // in which the stage they look at is not_ready, and still stop for the thresholds or call
  // compare due.
  asked.clear();
  ASSERT_EQ(decide_run_step(states, RunReading::after_normalize, ask), RunStep::stop_thresholds_not_approved);
  ASSERT_EQ(decide_run_step(states, RunReading::after_score, ask), RunStep::compare_due);
  EXPECT_TRUE(asked.empty());
}

TEST(RunPossiblePlan, MissingStageIsAnInternalInvariant) {
  const auto none = [](ProjectStage) { return false; };
  struct Missing {
    StageStateList states;
    RunReading reading;
    std::string message;
  };
  // Each list lacks the stage that its reading needs next. The start looks at prepare and then
  // normalize, the reading after normalize at thresholds and then score, and the one after score
  // at compare. A list with only thresholds complains about Score, not Prepare, so the later
  // readings do not require the earlier stages to be listed.
  const std::vector<Missing> cases = {
      {{}, RunReading::start, "project stage Prepare has no calculated state"},
      {{{P::prepare, S::complete}}, RunReading::start, "project stage Normalize has no calculated state"},
      {{{P::prepare, S::complete}, {P::normalize, S::complete}}, RunReading::after_normalize,
       "project stage Thresholds has no calculated state"},
      {{{P::thresholds, S::complete}}, RunReading::after_normalize, "project stage Score has no calculated state"},
      {{{P::score, S::complete}}, RunReading::after_score, "project stage Compare has no calculated state"},
  };
  for (const auto& c : cases) {
    const auto step = decide_run_step(c.states, c.reading, none);
    ASSERT_FALSE(step.has_value()) << c.message;
    EXPECT_EQ(step.error().kind(), ErrorKind::InternalInvariant);
    // Searches for the text instead of comparing the whole message, so the error may add words
    // around it.
    EXPECT_NE(step.error().message().find(c.message), std::string::npos) << step.error().message();
  }
}

}  // namespace
}  // namespace run_possible_plan_test
}  // namespace tarvix::project
