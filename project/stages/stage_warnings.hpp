// The warnings among a stage's diagnostics, as the user reads them after the stage: the first few
// each as an operation message of its own, then one message saying how many more there are and which
// records list them all. A stage's summary only counts its warnings; these say what they are.
// Thread-safety: a StageWarnings belongs to the stage's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/diagnostic.hpp"
#include "platform/core_error.hpp"
#include "project/runtime/operation_context.hpp"

namespace tarvix::project {

// How many warnings a stage shows one by one; a large screen can hold one per plate or position.
inline constexpr std::size_t kShownStageWarnings = 10;

// "{CODE}: {message}", then " in {file}", " on {plate key}" and " at row {}, column {}" for what the
// diagnostic names.
std::string describe_diagnostic(const core::Diagnostic& diagnostic);

class StageWarnings {
 public:
  // Keeps the warnings of `diagnostics` (the other severities are passed over) up to the limit, and
  // counts the rest.
  void note(std::span<const core::Diagnostic> diagnostics);

  // One warning message per kept warning; when more were noted, one more: "{} more warnings are not
  // shown; {records}", `records` saying where all of them are listed. Nothing when none was noted.
  Result<void> emit(OperationContext& context, std::string_view records) const;

 private:
  std::vector<core::Diagnostic> shown_;
  std::uint64_t more_ = 0;
};

}  // namespace tarvix::project
