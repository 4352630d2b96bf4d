// What tests of whole operations look at: the events a sink received (with a hook that can act on
// the project when a chosen event arrives) and the events the runtime folder's log holds.
// Thread-safety: the sink records under a lock; the log reader is for one test thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "project/runtime/operation_context.hpp"
#include "project/runtime/operation_event.hpp"
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::testing {

class RecordingOperationSink final : public project::OperationEventSink {
 public:
  using Hook = std::function<void(const project::OperationEvent&)>;

  RecordingOperationSink() = default;
  explicit RecordingOperationSink(Hook hook) : hook_(std::move(hook)) {}

  void on_operation_event(project::OperationEvent event) override {
    std::lock_guard guard(mutex_);
    if (hook_) hook_(event);
    events_.push_back(std::move(event));
  }

  std::vector<project::OperationEvent> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }

  // "phase: message" per event, for readable checks of a sequence.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event.phase + ": " + event.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<project::OperationEvent> events_;
  Hook hook_;
};

// The readable events of the project's log, in log order.
inline std::vector<project::OperationEvent> logged_operation_events(const std::filesystem::path& root) {
  std::vector<project::OperationEvent> events;
  std::ifstream in(root / project::runtime_folder() / "events.jsonl", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (auto event = project::parse_operation_event(line)) events.push_back(*event);
  }
  return events;
}

}  // namespace tarvix::testing
