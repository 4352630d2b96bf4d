// A parsed JSON document held in memory: objects keep their members in document order (a key may repeat
// when the text repeats it), integers stay integers, floats stay floats.
// Thread-safety: plain value; immutable values may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvix::platform {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;

struct JsonNull {
  friend bool operator==(JsonNull, JsonNull) = default;
};

struct JsonValue {
  // Non-negative integers are kept as unsigned, negative ones as signed, like the text gave them.
  std::variant<JsonNull, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject> data;

  JsonValue() = default;
  template <typename T>
  JsonValue(T value) : data(std::move(value)) {}

  bool is_null() const { return std::holds_alternative<JsonNull>(data); }
  bool is_object() const { return std::holds_alternative<JsonObject>(data); }
  bool is_array() const { return std::holds_alternative<JsonArray>(data); }
  bool is_string() const { return std::holds_alternative<std::string>(data); }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// The value, or null when it is absent.
template <typename T>
JsonValue optional_json_value(const std::optional<T>& value) {
  return value ? JsonValue(*value) : JsonValue();
}

}  // namespace tarvix::platform
