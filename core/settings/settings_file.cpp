/*
 * Loads a settings file in one go, makes sure it is UTF-8, picks the parser by the file name and
 * lets a callback read the record. The callback returns no value, so it must store the record
 * itself, as load_settings_file does. An unreadable file is reported before its format matters.
 */
#include "core/settings/settings_file.hpp"

#include "platform/file_read.hpp"
#include "platform/open_folder.hpp"
#include "platform/paths.hpp"
#include "platform/toml.hpp"
#include "platform/toml_record.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {

SettingsFormat settings_file_format(const platform::Location& path) {
  return platform::has_extension_ignoring_case(path.path().native(), "toml") ? SettingsFormat::toml : SettingsFormat::json;
}

Result<std::string> read_settings_text(const platform::Location& path) {
  return TARVIX_TRY(read_settings_text_as_opened(path)).bytes;
}

Result<platform::FileAsOpened> read_settings_text_as_opened(const platform::Location& path) {
  platform::FileAsOpened read = TARVIX_TRY(platform::read_whole_file_as_opened(path, platform::io_error_at_path));
  // Checked before any parser sees the text, so wrong bytes give an Io error naming the path
  // instead of a syntax error.
  if (!is_valid_utf8(read.bytes)) {
    return std::unexpected(CoreError::io(path.shown_string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return read;
}

Result<void> load_settings_document(const std::filesystem::path& path,
                                    const std::function<platform::JsonResult<void>(platform::ValueSource&)>& read) {
  std::string text = TARVIX_TRY(read_settings_text(platform::Location::outside(path)));
  if (settings_file_format(platform::Location::outside(path)) == SettingsFormat::toml) {
    // The document is a named local because the callback reads from it; it has to live until
    // read_toml_document returns.
    const platform::TomlDocument document = TARVIX_TRY(platform::parse_toml(std::move(text)));
    return platform::read_toml_document(document, read);
  }
  if (auto result = platform::read_json_document(text, read); !result)
    return std::unexpected(platform::to_core_error(result.error()));
  return {};
}

}  // namespace tarvix::core
