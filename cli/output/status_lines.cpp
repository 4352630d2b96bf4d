/*
 * Composes the flat commands' status and warning lines and sends them to standard error. The
 * completion reports gather their counts into a JSON object and go through report_status_message,
 * which has status_line_text shape the whole line before it is written. Warnings and context lines
 * take no format flag and go straight to the same low-level write.
 */
#include "cli/output/status_lines.hpp"

#include <cstdio>
#include <utility>

#include "cli/output/flat_json.hpp"
#include "platform/core_error.hpp"

namespace tarvix::cli {

namespace {

void write_standard_error(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string status_line_text(bool jsonl, std::string_view message, const platform::JsonValue& data) {
  if (!jsonl) return std::string(message) + "\n";
  platform::JsonObject line;
  put_json_member(line, "data", data);
  put_json_member(line, "message", std::string(message));
  return flat_json_value_text(std::move(line)) + "\n";
}

void report_status_message(bool jsonl, std::string_view message, platform::JsonValue data) {
  write_standard_error(status_line_text(jsonl, message, data));
}

// With jsonl set, 3 plates and 1 diagnostic give
// {"data":{"diagnostics":1,"plates":3},"message":"import complete"}: plates is put in first but
// printed second, as the keys are sorted. Without jsonl the line is just the message, and the
// counts are dropped.
void report_import_complete(bool jsonl, std::uint64_t plates, std::uint64_t diagnostics) {
  platform::JsonObject data;
  put_json_member(data, "plates", std::uint64_t{plates});
  put_json_member(data, "diagnostics", std::uint64_t{diagnostics});
  report_status_message(jsonl, "import complete", std::move(data));
}

void report_normalization_complete(bool jsonl, std::uint64_t plates) {
  platform::JsonObject data;
  put_json_member(data, "plates", std::uint64_t{plates});
  report_status_message(jsonl, "normalization complete", std::move(data));
}

void report_pipeline_complete(bool jsonl, std::uint64_t plates, std::uint64_t scores) {
  platform::JsonObject data;
  put_json_member(data, "plates", std::uint64_t{plates});
  put_json_member(data, "scores", std::uint64_t{scores});
  report_status_message(jsonl, "pipeline complete", std::move(data));
}

std::string_view profile_warning_line(ProfileMismatch mismatch) {
  switch (mismatch) {
    case ProfileMismatch::normalization_vs_imported_artifact:
      return "warning: explicit normalization profile differs from the imported artifact profile\n";
    case ProfileMismatch::normalization_vs_exclusion_plan:
      return "warning: explicit normalization profile differs from the exclusion plan profile\n";
    case ProfileMismatch::scoring_vs_normalized_artifact:
      return "warning: explicit scoring profile differs from the normalized artifact profile\n";
  }
  // Reached only by a value outside the enumerators handled above, since each case returns and
  // there is no default label.
  fault("unknown profile mismatch");
}

void report_profile_warning(ProfileMismatch mismatch) { write_standard_error(profile_warning_line(mismatch)); }

// The prefix and line feed are added here, so the text should come without them, unlike the
// profile warnings, whose literals already hold both.
void report_warning_line(std::string_view text) { write_standard_error("warning: " + std::string(text) + "\n"); }

void report_error_context_line(std::string_view text) { write_standard_error(std::string(text) + "\n"); }

}  // namespace tarvix::cli
