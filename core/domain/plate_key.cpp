/*
 * Builds the one-line structured text of the two larger keys from the texts of their parts, and
 * turns a serialized field name into its index.
 */
#include "core/domain/plate_key.hpp"

namespace tarvix::core {

std::string debug_text(const PlateKey& key) {
  return "PlateKey { condition: " + debug_text(key.condition) + ", detail: " + debug_optional(key.detail) +
         ", source_plate: " + debug_text(key.source_plate) + ", batch: " + debug_text(key.batch) +
         ", replicate: " + debug_text(key.replicate) + " }";
}

std::string debug_text(const ConditionBatchKey& key) {
  return "ConditionBatchKey { condition: " + debug_text(key.condition) + ", detail: " + debug_optional(key.detail) +
         ", batch: " + debug_text(key.batch) + " }";
}

std::size_t identify_plate_key_field(std::string_view key) {
  // The distance from the start is the index: "batch" gives 3, and an unmatched text leaves the
  // search at the end, giving 5.
  return static_cast<std::size_t>(std::find(plate_key_field_names.begin(), plate_key_field_names.end(), key) -
                                  plate_key_field_names.begin());
}

}  // namespace tarvix::core
