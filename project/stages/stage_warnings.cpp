/*
 * Turns diagnostics into readable lines and holds a bounded number of them until a stage reports.
 * Calls to note() add up: the limit and the overflow count run across all of them, not per call.
 * texts() and emit() only read that state, so emitting twice sends the same messages twice.
 */
#include "project/stages/stage_warnings.hpp"

#include <filesystem>

#include "core/domain/plate_key.hpp"
#include "platform/paths.hpp"

namespace tarvix::project {

std::string describe_diagnostic(const core::Diagnostic& diagnostic) {
  std::string text = std::string(core::diagnostic_code_name(diagnostic.code)) + ": " + diagnostic.message;
  if (diagnostic.path) text += " in " + platform::printed_path(*diagnostic.path);
  if (diagnostic.plate) text += " on " + core::debug_plate_key(*diagnostic.plate);
  if (diagnostic.coordinate)
    text += " at row " + std::to_string(diagnostic.coordinate->row) + ", column " +
            std::to_string(diagnostic.coordinate->column);
  return text;
}

void StageWarnings::note(std::span<const core::Diagnostic> diagnostics) {
  for (const core::Diagnostic& diagnostic : diagnostics) {
    const bool counted = counted_ == CountedWarnings::short_of_error
                             ? diagnostic.severity != core::DiagnosticSeverity::error
                             : diagnostic.severity == core::DiagnosticSeverity::warning;
    if (!counted) continue;
    // Keeps the earliest in the order noted, as copies, so the caller's span need not outlive the
    // call. With a limit of 10, 13 counted diagnostics leave 10 here and more_ at 3.
    if (shown_.size() < kShownStageWarnings) {
      shown_.push_back(diagnostic);
    } else {
      ++more_;
    }
  }
}

std::vector<std::string> StageWarnings::texts(std::string_view records) const {
  std::vector<std::string> texts;
  for (const core::Diagnostic& warning : shown_) texts.push_back(describe_diagnostic(warning));
  // more_ leaves zero only once shown_ is full, so this line follows a full list.
  if (more_ != 0) texts.push_back(std::to_string(more_) + " more warnings are not shown; " + std::string(records));
  return texts;
}

Result<void> StageWarnings::emit(OperationContext& context, std::string_view records) const {
  for (const std::string& text : texts(records))
    TARVIX_TRY(emit_operation_message(context, EventSeverity::warning, text));
  return {};
}

}  // namespace tarvix::project
