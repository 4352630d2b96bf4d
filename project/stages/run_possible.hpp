// `big run`: carries a project through every stage that can run without a human decision, in the fixed
// order normalize, score, compare, and stops with an info notice where a person has to act first or
// where existing outputs need an explicit rerun. Every stop is a success; only errors of the stages,
// readers and checks fail the operation.
// Each stage runs in a transaction of its own, named after the operation and the stage, committed as
// soon as the stage succeeds: a later failure or cancellation keeps the stages already committed, its
// error says which they are, and the failing stage's own transaction rolls back.
// Thread-safety: runs on the operation's thread; stages run one after another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/runtime/operation_context.hpp"

namespace tarvix::project {

// `threads` goes to normalize only, `force` to all three stages; force changes no stop rule. `settled`,
// when given, ends holding the stage evaluations made after the last stage that ran, none when a stage
// ran after the last evaluation.
Result<void> run_possible_stages(const platform::OpenFolder& root, std::optional<std::uint64_t> threads, bool force,
                                 const std::shared_ptr<OperationContext>& context,
                                 std::optional<std::vector<StageEvaluation>>* settled = nullptr);

}  // namespace tarvix::project
