// A real operation on a scratch project for the stage tests: its context started on the folder, the
// stage view of it, and the events it wrote after the starting one.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "project/persistence/operation_stage_run.hpp"
#include "project/stages/mutating_operation.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/runtime/operation_event.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project::testing_support {

class RunningOperation {
 public:
  // An operation on `root`, the scratch folder itself when none is given.
  explicit RunningOperation(const tarvix::testing::ScratchDir& scratch, std::filesystem::path root = {})
      : root_(root.empty() ? scratch.path() : std::move(root)) {
    auto started = start_operation(tarvix::testing::opened_root(root_), "p", "r", ProjectCommand::normalize, {});
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    context = *started;
    stage = std::make_unique<OperationStageRun>(context);
  }

  // Publishes what a stage left for after its command's commit, as the executor does once it committed.
  Result<void> publish(std::vector<CommittedExport>& exports) const {
    for (CommittedExport& publish : exports) TARVIX_TRY(publish(context));
    return {};
  }

  // A cancellation request from another program, naming this operation.
  void request_cancellation() const {
    std::ofstream(root_ / ".tarvix/runtime/cancel.json")
        << "{\"protocol_version\":1,\"operation_id\":\"" << context->operation_id()
        << "\",\"requested_unix_millis\":1}";
  }

  std::vector<OperationEvent> events() const {
    std::vector<OperationEvent> out;
    std::ifstream log(root_ / ".tarvix/runtime/events.jsonl");
    for (std::string line; std::getline(log, line);) {
      auto event = parse_operation_event(line);
      EXPECT_TRUE(event) << line;
      if (event) out.push_back(*event);
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
  }
  // "{stage} {phase}" of each event; stage "-" when none.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& event : events())
      out.push_back(std::string(event.stage ? project_stage_text(*event.stage) : "-") + " " + event.phase);
    return out;
  }

  std::shared_ptr<OperationContext> context;
  std::unique_ptr<OperationStageRun> stage;

 private:
  std::filesystem::path root_;
};

}  // namespace tarvix::project::testing_support
