// Settings files: reading a whole settings file as UTF-8 text, choosing between TOML and JSON by the
// file name's extension, and reading one record from it whole or not at all.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/json_record.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

enum class SettingsFormat : std::uint8_t { toml, json };

// The extension is the part of the file name after its last "."; a name whose only "." is its first
// character has none. TOML when it is "toml" in any ASCII letter case, JSON for every other path.
SettingsFormat settings_file_format(const platform::Location& path);

// The whole file; a file that cannot be opened or read, or that is not UTF-8, is an Io error naming
// the path.
Result<std::string> read_settings_text(const platform::Location& path);
// The same text with the stamp of the descriptor it was read through.
Result<platform::FileAsOpened> read_settings_text_as_opened(const platform::Location& path);

// Reads the file and one record from it with `read`: from the root table of a TOML document, or as
// the single JSON value of the text (only whitespace may follow: "trailing characters"). Failures of
// the text or the record are Serialization errors with the reader's text: the TOML report, or the
// JSON message followed by " at line L column C" where the reader knows the position.
Result<void> load_settings_document(const std::filesystem::path& path,
                                    const std::function<platform::JsonResult<void>(platform::ValueSource&)>& read);

template <typename T>
Result<T> load_settings_file(const std::filesystem::path& path, platform::JsonResult<T> (*read)(platform::ValueSource&)) {
  std::optional<T> record;
  TARVIX_TRY(load_settings_document(path, [&](platform::ValueSource& source) -> platform::JsonResult<void> {
    record = TARVIX_TRY(read(source));
    return {};
  }));
  return *std::move(record);
}

}  // namespace tarvix::core
