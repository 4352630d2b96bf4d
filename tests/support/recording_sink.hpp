// Test double of an analysis listener: keeps every event in arrival order and can run a hook on each
// one (to raise a cancellation flag or change a file while an analysis runs).
// Thread-safety: events may arrive from several threads; they are recorded under a lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/domain/event.hpp"

namespace tarvix::testing {

class RecordingSink : public core::AnalysisEventSink {
 public:
  using Hook = std::function<void(const core::AnalysisEvent&)>;

  RecordingSink() = default;
  explicit RecordingSink(Hook hook) : hook_(std::move(hook)) {}

  void on_analysis_event(core::AnalysisEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    if (hook_) hook_(event);
  }

  std::vector<core::AnalysisEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // One line per event, e.g. "Started hash_file 0/20" or "Advanced decode_cache ?", for readable checks.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(describe(event));
    return out;
  }

  static std::string describe(const core::AnalysisEvent& event) {
    struct Visitor {
      std::string operator()(const core::AnalysisEvent::Started& e) const { return line("Started", e.step, e.progress); }
      std::string operator()(const core::AnalysisEvent::Advanced& e) const { return line("Advanced", e.step, e.progress); }
      std::string operator()(const core::AnalysisEvent::Finished& e) const { return line("Finished", e.step, e.progress); }
      std::string operator()(const core::AnalysisEvent::Diagnostic&) const { return "Diagnostic"; }
    };
    return std::visit(Visitor{}, event.value);
  }

 private:
  static std::string line(const char* kind, core::AnalysisStep step, const core::Progress& progress) {
    std::string text = std::string(kind) + " " + std::string(core::analysis_step_name(step)) + " ";
    if (const auto* count = std::get_if<core::Progress::Count>(&progress.value)) {
      text += std::to_string(count->completed);
      if (count->total) text += "/" + std::to_string(*count->total);
    } else {
      text += "?";
    }
    return text;
  }

  mutable std::mutex mutex_;
  std::vector<core::AnalysisEvent> events_;
  Hook hook_;
};

}  // namespace tarvix::testing
