#include "project/persistence/record_files.hpp"

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/curation/curation_files.hpp"
#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/json_record.hpp"
#include "platform/utf8.hpp"

namespace tarvix::project {

namespace {

// A record that is no regular file or is too large is a parse failure at its path, any other an I/O one.
CoreError record_read_failure(const std::string& path, platform::ReadStep, std::error_code error) {
  if (error == std::errc::is_a_directory || error == platform::IoFailure::not_regular_file)
    return CoreError::parse(path, "not a regular file");
  if (error == std::errc::file_too_large)
    return CoreError::parse(path, fmt::format("file exceeds {} bytes", kMaxRecordFileBytes));
  return CoreError::io(path, error);
}

// The whole file, which must be UTF-8 text: other bytes cannot be read as text, so they are an I/O
// failure at the path like any other unreadable file.
Result<std::string> read_record_text(const platform::Location& path) {
  std::string bytes = TARVIX_TRY(read_record_file_bytes(path));
  if (!is_valid_utf8(bytes))
    return std::unexpected(CoreError::io(path.shown_string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  return bytes;
}

// One record parsed from the whole file, positions counted as a reader pulling bytes from it would.
template <typename Record>
Result<Record> read_record_file(const platform::Location& path,
                                const std::function<platform::JsonResult<Record>(platform::JsonReader&)>& read,
                                bool text_only = false) {
  const std::string bytes = TARVIX_TRY(text_only ? read_record_text(path) : read_record_file_bytes(path));
  platform::JsonReader reader(bytes, platform::JsonPositionMode::stream);
  auto record = [&]() -> platform::JsonResult<Record> {
    Record value = TARVIX_TRY(read(reader));
    TARVIX_TRY(reader.finish());
    return value;
  }();
  if (!record) return std::unexpected(platform::to_core_error(record.error()));
  return *std::move(record);
}

}  // namespace

Result<std::string> read_record_file_bytes(const platform::Location& path) {
  return platform::read_whole_file(path, record_read_failure, kMaxRecordFileBytes);
}

Result<core::ThresholdDecision> read_threshold_decision_file(const platform::Location& path) {
  return read_record_file<core::ThresholdDecision>(path, [](platform::JsonReader& reader) {
    platform::StreamedJsonSource source(reader);
    return core::read_threshold_decision(source);
  }, true);
}

Result<core::ExclusionPlan> read_exclusion_plan_record_file(const platform::Location& path) {
  return read_record_file<core::ExclusionPlan>(path, [](platform::JsonReader& reader) {
    platform::StreamedJsonSource source(reader);
    return core::read_exclusion_plan(source);
  }, true);
}

Result<StageManifest> read_stage_manifest_file(const platform::Location& path) {
  return read_record_file<StageManifest>(path, read_stage_manifest_json);
}

}  // namespace tarvix::project
