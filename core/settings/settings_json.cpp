/*
 * Builds the JSON values that the settings writers share and puts object keys into a fixed order.
 * Writers list their members in field order, and sorted_json_value reorders them only for the
 * generic form.
 */
#include "core/settings/settings_json.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tarvix::core {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;

JsonValue json_text_list(const std::vector<std::string>& texts) {
  JsonArray array;
  array.reserve(texts.size());
  for (const auto& text : texts) array.emplace_back(text);
  return array;
}

Result<JsonValue> json_finite_number(double value, std::string_view field) {
  if (!std::isfinite(value))
    return std::unexpected(
        CoreError::internal_invariant(fmt::format("setting `{}` holds a non-finite number", field)));
  return JsonValue(value);
}

void add_present(JsonObject& object, std::string_view key, std::optional<bool> value) {
  // A present false is still written; only an absent value drops the key.
  if (value) object.emplace_back(std::string(key), *value);
}

void add_present(JsonObject& object, std::string_view key, std::optional<std::uint64_t> value) {
  if (value) object.emplace_back(std::string(key), *value);
}

// Works on its own copy and moves each child out and back, so whole subtrees are not copied at
// every level.
JsonValue sorted_json_value(JsonValue value) {
  if (auto* array = std::get_if<JsonArray>(&value.data)) {
    // Elements keep their positions, since array order carries meaning; only objects inside them
    // are reordered.
    for (auto& element : *array) element = sorted_json_value(std::move(element));
  } else if (auto* object = std::get_if<JsonObject>(&value.data)) {
    for (auto& member : *object) member.second = sorted_json_value(std::move(member.second));
    // Strings compare as unsigned bytes, so "Z" comes before "a". The stable sort keeps equal keys
    // in the order they were added.
    std::stable_sort(object->begin(), object->end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return value;
}

}  // namespace tarvix::core
