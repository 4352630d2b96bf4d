// The warnings among a command's diagnostics, as the user reads them after the command: the first few
// each on its own, then one saying how many more there are and which records list them all (a guided
// stage's operation messages, a flat command's warning lines). A summary only counts the warnings;
// these say what they are.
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

// The diagnostics a command counts as its warnings.
enum class CountedWarnings : std::uint8_t {
  warning_severity,  // those of severity warning
  short_of_error,    // every one that is not an error
};

class StageWarnings {
 public:
  explicit StageWarnings(CountedWarnings counted = CountedWarnings::warning_severity) : counted_(counted) {}

  // Keeps the warnings of `diagnostics` (the others are passed over) up to the limit, and counts the
  // rest.
  void note(std::span<const core::Diagnostic> diagnostics);

  // One text per kept warning; when more were noted, one more: "{} more warnings are not shown;
  // {records}", `records` saying where all of them are listed. None when none was noted.
  std::vector<std::string> texts(std::string_view records) const;

  // Each text as a warning message of the operation.
  Result<void> emit(OperationContext& context, std::string_view records) const;

 private:
  CountedWarnings counted_;
  std::vector<core::Diagnostic> shown_;
  std::uint64_t more_ = 0;
};

}  // namespace tarvix::project
