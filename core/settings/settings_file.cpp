#include "core/settings/settings_file.hpp"

#include "platform/paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/toml.hpp"
#include "platform/toml_record.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {

namespace {

CoreError io_error(const std::filesystem::path& path, int error_number) {
  return CoreError::io(path.native(), std::error_code(error_number, std::generic_category()));
}

}  // namespace

SettingsFormat settings_file_format(const std::filesystem::path& path) {
  return platform::has_extension_ignoring_case(path.native(), "toml") ? SettingsFormat::toml : SettingsFormat::json;
}

Result<std::string> read_settings_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(path, errno));
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return std::unexpected(io_error(path, error_number));
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::unexpected(io_error(path, EILSEQ));
  return text;
}

Result<void> load_settings_document(const std::filesystem::path& path,
                                    const std::function<platform::JsonResult<void>(platform::ValueSource&)>& read) {
  std::string text = TARVIX_TRY(read_settings_text(path));
  if (settings_file_format(path) == SettingsFormat::toml) {
    const platform::TomlDocument document = TARVIX_TRY(platform::parse_toml(std::move(text)));
    return platform::read_toml_document(document, read);
  }
  if (auto result = platform::read_json_document(text, read); !result)
    return std::unexpected(platform::to_core_error(result.error()));
  return {};
}

}  // namespace tarvix::core
