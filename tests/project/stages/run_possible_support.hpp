// One `big run` body on a project in a real operation: its result, the messages it emitted, and
// whether a transaction folder was left behind.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project/stages/project_dispatcher.hpp"
#include "tests/project/stages/stage_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project::testing_support {

struct EngineRun {
  Result<void> result;
  std::vector<std::string> messages;  // the stages' own and the run's notices, in order
};

inline EngineRun run_engine(const tarvix::testing::ScratchDir& scratch, const std::filesystem::path& root,
                            bool force = false) {
  RunningOperation operation(scratch, root);
  EngineRun run{execute_project_command(tarvix::testing::opened_root(root), request::RunPossible{}, std::nullopt, force,
                                        operation.context),
                {}};
  for (const auto& event : operation.events())
    if (event.phase == "message") run.messages.push_back(event.message);
  return run;
}

inline bool transactions_empty(const std::filesystem::path& root) {
  const std::filesystem::path folder = root / ".tarvix/runtime/transactions";
  return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
}

}  // namespace tarvix::project::testing_support
