// Building blocks of the settings readers: enumerations by their file texts, finite numbers, and the
// three places a record is read from (streamed JSON, a TOML value, a JSON value already in memory).
// Thread-safety: stateless; each read uses its own source.
#pragma once

#include <optional>
#include <string_view>

#include "core/settings/analysis_profile.hpp"
#include "core/settings/settings_enum.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/toml.hpp"
#include "platform/toml_record.hpp"

namespace tarvix::core {

template <typename T>
using SettingsRead = platform::JsonResult<T> (*)(platform::ValueSource&);

// A file text, or a one-entry map keyed by it with an empty value.
template <typename E>
platform::JsonResult<E> read_settings_enum(platform::ValueSource& source) {
  const std::size_t index = TARVIX_TRY(platform::read_unit_enum(source, settings_enum_texts<E>()));
  return static_cast<E>(index);
}

// The value whose file text equals `text`, else the reader's unknown-variant error listing them all.
template <typename E>
platform::JsonResult<E> identify_settings_variant(std::string_view text) {
  if (const auto value = find_settings_enum_text<E>(text)) return *value;
  return std::unexpected(platform::unknown_variant_error(text, settings_enum_texts<E>()));
}

// Any number, an integer standing for the equal float; a NaN or an infinity (which TOML can write) is
// refused naming the field, since no writer could write it back as a number.
platform::JsonResult<double> read_finite_number(platform::ValueSource& source, std::string_view field);
// The same, with null (JSON) standing for absent.
platform::JsonResult<std::optional<double>> read_optional_finite_number(platform::ValueSource& source,
                                                                        std::string_view field);

// The next value of a JSON text at the reader's position.
template <typename T>
platform::JsonResult<T> read_settings_json(platform::JsonReader& reader, SettingsRead<T> read) {
  platform::StreamedJsonSource source(reader);
  return read(source);
}

// One value of a parsed TOML document; failures carry the value's line and column.
template <typename T>
platform::JsonResult<T> read_settings_toml(const platform::TomlValue& value, SettingsRead<T> read) {
  platform::TomlValueSource source(value);
  return read(source);
}

// A value already parsed as part of an enclosing tagged record (the stored dataset); no positions.
template <typename T>
platform::JsonResult<T> read_settings_content(const platform::JsonValue& value, SettingsRead<T> read) {
  return platform::read_json_value(value, read, platform::BufferedFlavor::tagged_content);
}

// The profile whose file text equals `text`, else "unknown variant `{}`, expected one of ..." listing
// the three file texts.
platform::JsonResult<AnalysisProfile> identify_analysis_profile_variant(std::string_view text);
// A profile in every form: a file text, or a one-entry map keyed by one (null in JSON, an empty table
// or array in TOML, also an empty object in a stored dataset's buffered value).
platform::JsonResult<AnalysisProfile> read_analysis_profile(platform::ValueSource& source);
platform::JsonResult<AnalysisProfile> read_analysis_profile_json(platform::JsonReader& reader);
platform::JsonResult<AnalysisProfile> read_analysis_profile_toml(const platform::TomlValue& value);
platform::JsonResult<AnalysisProfile> read_analysis_profile_content(const platform::JsonValue& value);

}  // namespace tarvix::core
