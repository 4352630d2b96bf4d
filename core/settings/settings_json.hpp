// Building blocks of the settings writers: JSON values for texts, counts, enumerations and finite
// numbers, and the sorting that turns a record written in field order into a generic value.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/settings_enum.hpp"
#include "platform/core_error.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::core {

inline platform::JsonValue json_text(std::string_view text) { return std::string(text); }
inline platform::JsonValue json_count(std::uint64_t value) { return value; }
platform::JsonValue json_text_list(const std::vector<std::string>& texts);

template <typename E>
platform::JsonValue json_enum(E value) {
  return json_text(settings_enum_text(value));
}

// A setting whose reader wants a number: a NaN or an infinity would be written as null and then
// refused when read back, so writing one is a broken internal rule, reported as InternalInvariant
// naming the field.
Result<platform::JsonValue> json_finite_number(double value, std::string_view field);

// Adds the member only when the value is present; absent optional fixes leave their key out.
void add_present(platform::JsonObject& object, std::string_view key, std::optional<bool> value);
void add_present(platform::JsonObject& object, std::string_view key, std::optional<std::uint64_t> value);

// The value with the members of every object, at every depth, in ascending byte order of the key.
platform::JsonValue sorted_json_value(platform::JsonValue value);

// Writes a record built in field order to a streamed writer.
inline void write_json_fields(platform::JsonWriter& writer, const platform::JsonObject& fields) {
  writer.value(platform::JsonValue(fields));
}

}  // namespace tarvix::core
