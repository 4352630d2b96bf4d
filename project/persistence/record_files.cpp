#include "project/persistence/record_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/curation/curation_files.hpp"
#include "platform/core_error.hpp"
#include "platform/json_record.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/project_door.hpp"
#include "platform/utf8.hpp"

namespace tarvix::project {

namespace {

// The whole file, which must be UTF-8 text: other bytes cannot be read as text, so they are an I/O
// failure at the path like any other unreadable file.
Result<std::string> read_record_text(const std::filesystem::path& path) {
  std::string bytes = TARVIX_TRY(read_record_file_bytes(path));
  if (!is_valid_utf8(bytes))
    return std::unexpected(CoreError::io(path.native(), std::make_error_code(std::errc::illegal_byte_sequence)));
  return bytes;
}

// One record parsed from the whole file, positions counted as a reader pulling bytes from it would.
template <typename Record>
Result<Record> read_record_file(const std::filesystem::path& path,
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

Result<std::string> read_record_file_bytes(const std::filesystem::path& path) {
  std::expected<int, std::error_code> descriptor;
  do {
    descriptor = platform::open_through_door(path.native(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } while (!descriptor && descriptor.error() == std::errc::interrupted);
  if (!descriptor) return std::unexpected(CoreError::io(path.native(), descriptor.error()));
  const platform::OwnedDescriptor file(*descriptor);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(CoreError::io(path.native(), last_os_error()));
  if (!S_ISREG(status.st_mode)) return std::unexpected(CoreError::parse(path.native(), "not a regular file"));
  std::string content;
  std::array<char, 65536> chunk{};
  while (true) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CoreError::io(path.native(), last_os_error()));
    }
    if (got == 0) return content;
    // Checked as the bytes arrive, so a file that grows after it was opened is refused all the same.
    if (content.size() + static_cast<std::size_t>(got) > kMaxRecordFileBytes)
      return std::unexpected(CoreError::parse(path.native(), fmt::format("file exceeds {} bytes", kMaxRecordFileBytes)));
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

Result<core::ThresholdDecision> read_threshold_decision_file(const std::filesystem::path& path) {
  return read_record_file<core::ThresholdDecision>(path, [](platform::JsonReader& reader) {
    platform::StreamedJsonSource source(reader);
    return core::read_threshold_decision(source);
  }, true);
}

Result<core::ExclusionPlan> read_exclusion_plan_record_file(const std::filesystem::path& path) {
  return read_record_file<core::ExclusionPlan>(path, [](platform::JsonReader& reader) {
    platform::StreamedJsonSource source(reader);
    return core::read_exclusion_plan(source);
  }, true);
}

Result<StageManifest> read_stage_manifest_file(const std::filesystem::path& path) {
  return read_record_file<StageManifest>(path, read_stage_manifest_json);
}

}  // namespace tarvix::project
