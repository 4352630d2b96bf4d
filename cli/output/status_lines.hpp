// What the flat commands tell the user on standard error besides their error: the status line that
// ends a successful `import`, `normalize` or `pipeline`, and the warning lines of a tolerated profile
// mismatch or of the warnings a command counted among its diagnostics, and the line that says where a
// failure lies. A status line is its text alone (human) or one compact JSON object {"data":{...},
// "message":"..."} with its keys in byte order (jsonl); a warning line is the same plain text in both
// formats. A failed write to standard error is not reported here: it leaves the stream's error flag
// set, which the program checks before it reports success.
// Thread-safety: writes to the process's standard error; call from the command's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"

namespace tarvix::cli {

// The line (with its line feed) that report_status_message writes.
std::string status_line_text(bool jsonl, std::string_view message, const platform::JsonValue& data);
// `data` is an object; human format leaves it unprinted.
void report_status_message(bool jsonl, std::string_view message, platform::JsonValue data);

void report_import_complete(bool jsonl, std::uint64_t plates, std::uint64_t diagnostics);
void report_normalization_complete(bool jsonl, std::uint64_t plates);
void report_pipeline_complete(bool jsonl, std::uint64_t plates, std::uint64_t scores);

// An explicit settings file whose profile differs from the one the input recorded: the command goes on
// with the file's settings.
enum class ProfileMismatch : std::uint8_t {
  normalization_vs_imported_artifact,  // normalize
  normalization_vs_exclusion_plan,     // curate
  scoring_vs_normalized_artifact,      // score
};

// The warning line, line feed included.
std::string_view profile_warning_line(ProfileMismatch mismatch);
void report_profile_warning(ProfileMismatch mismatch);

// "warning: {text}" and a line feed: one of the warnings a command counted among its diagnostics.
void report_warning_line(std::string_view text);

// The text and a line feed, in both formats: where a failure lies, written just before its error.
void report_error_context_line(std::string_view text);

}  // namespace tarvix::cli
