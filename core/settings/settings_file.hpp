// Settings files: reading a whole settings file as UTF-8 text and choosing between TOML and JSON by
// the file name's extension.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core_error.hpp"

namespace tarvix::core {

enum class SettingsFormat : std::uint8_t { toml, json };

// The extension is the part of the file name after its last "."; a name whose only "." is its first
// character has none. TOML when it is "toml" in any ASCII letter case, JSON for every other path.
SettingsFormat settings_file_format(const std::filesystem::path& path);

// The whole file; a file that cannot be opened or read, or that is not UTF-8, is an Io error naming
// the path.
Result<std::string> read_settings_text(const std::filesystem::path& path);

}  // namespace tarvix::core
