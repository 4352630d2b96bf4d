// Helpers shared by the settings tests: the compact text a writer or a generic value produces.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/settings/settings_read.hpp"
#include "platform/core_error.hpp"
#include "platform/json_record.hpp"
#include "platform/json_writer.hpp"
#include "platform/toml.hpp"
#include "platform/toml_record.hpp"

namespace tarvix::core::settings_testing {

// Runs a direct writer on a compact writer and returns the document.
template <typename Write>
std::string written_text(Write&& write) {
  platform::JsonWriter writer;
  write(writer);
  return writer.take_document();
}

// A generic value written with the keys exactly as it holds them, so the test sees its own order.
inline std::string stored_text(const platform::JsonValue& value) {
  return platform::json_value_text(value, {}, platform::JsonKeyOrder::stored);
}

// A record read from a whole JSON text; a failure is the Serialization error with the reader's text.
template <typename T>
Result<T> from_json(std::string_view text, SettingsRead<T> read) {
  auto result = platform::read_json_text(text, read);
  if (!result) return std::unexpected(platform::to_core_error(result.error()));
  return *std::move(result);
}

// A record read from a parsed JSON value, as a stored dataset's reader hands it over.
template <typename T>
Result<T> from_content(std::string_view text, SettingsRead<T> read) {
  auto value = platform::parse_json_value(text);
  if (!value) return std::unexpected(platform::to_core_error(value.error()));
  auto result = read_settings_content(*value, read);
  if (!result) return std::unexpected(platform::to_core_error(result.error()));
  return *std::move(result);
}

// A record read from the root table of a TOML document; a failure is the TOML report.
template <typename T>
Result<T> from_toml(std::string text, SettingsRead<T> read) {
  const platform::TomlDocument document = TARVIX_TRY(platform::parse_toml(std::move(text)));
  return platform::read_toml_record(document, read);
}

// The value under `key` in the root table of a parsed document (the test fails without one).
inline const platform::TomlValue& toml_entry(const platform::TomlDocument& document, std::string_view key) {
  static const platform::TomlValue missing;
  for (const auto& [name, value] : std::get<platform::TomlTable>(document.root.data))
    if (name == key) return value;
  ADD_FAILURE() << "no TOML entry " << key;
  return missing;
}

// The last line of a TOML report: the reader's own message.
inline std::string toml_message(const CoreError& error) {
  std::string text = error.text();
  if (text.ends_with('\n')) text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

}  // namespace tarvix::core::settings_testing
