/*
 * Renders JSON values as canonical text by delegating to the platform writer, and separately
 * strips repeated keys from a value in place, recursing through arrays and objects; rendering does
 * not call the stripping itself.
 */
#include "project/persistence/canonical_json.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_writer.hpp"

namespace tarvix::project {

std::string canonical_json_text(const platform::JsonValue& value) {
  return platform::json_value_text(value, {platform::JsonLayout::compact, JsonNumberStyle::generic},
                                   platform::JsonKeyOrder::sorted);
}

void keep_last_of_repeated_keys(platform::JsonValue& value) {
  if (auto* array = std::get_if<platform::JsonArray>(&value.data)) {
    for (auto& element : *array) keep_last_of_repeated_keys(element);
    return;
  }
  auto* object = std::get_if<platform::JsonObject>(&value.data);
  if (object == nullptr) return;
  std::unordered_map<std::string_view, std::size_t> last;
  // A later member overwrites the index of an earlier one: for {"a":1,"b":2,"a":3} the map ends
  // with a at 2 and b at 1, so b:2 and a:3 remain, in that order.
  for (std::size_t i = 0; i < object->size(); ++i) last[(*object)[i].first] = i;
  if (last.size() != object->size()) {
    // Decided before anything moves: the map's keys view the members' own texts.
    std::vector<bool> keep(object->size(), false);
    for (const auto& [key, index] : last) keep[index] = true;
    platform::JsonObject kept;
    kept.reserve(last.size());
    for (std::size_t i = 0; i < object->size(); ++i)
      if (keep[i]) kept.push_back(std::move((*object)[i]));
    *object = std::move(kept);
  }
  // Runs after the repeats are gone, so discarded values are not walked.
  for (auto& member : *object) keep_last_of_repeated_keys(member.second);
}

platform::JsonValue analysis_profile_to_json_value(core::AnalysisProfile profile) {
  return std::string(core::analysis_profile_file_text(profile));
}

}  // namespace tarvix::project
