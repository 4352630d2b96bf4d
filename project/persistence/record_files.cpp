#include "project/persistence/record_files.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/curation/curation_files.hpp"
#include "core/native/table_rows.hpp"
#include "platform/json_record.hpp"

namespace tarvix::project {

namespace {

// One record parsed from the whole file, positions counted as a reader pulling bytes from it would.
template <typename Record>
Result<Record> read_record_file(const std::filesystem::path& path,
                                const std::function<platform::JsonResult<Record>(platform::JsonReader&)>& read) {
  const std::string bytes = TARVIX_TRY(core::read_json_file_bytes(path.native()));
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

Result<core::ThresholdDecision> read_threshold_decision_file(const std::filesystem::path& path) {
  return read_record_file<core::ThresholdDecision>(path, [](platform::JsonReader& reader) {
    platform::StreamedJsonSource source(reader);
    return core::read_threshold_decision(source);
  });
}

Result<StageManifest> read_stage_manifest_file(const std::filesystem::path& path) {
  return read_record_file<StageManifest>(path, read_stage_manifest_json);
}

}  // namespace tarvix::project
