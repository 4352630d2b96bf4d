#include "core/settings/numeric_policy.hpp"

#include "core/settings/settings_json.hpp"

namespace tarvix::core {

using platform::JsonObject;
using platform::JsonValue;

Result<JsonObject> numeric_policy_fields(const NumericPolicy& policy) {
  auto absolute_tolerance = json_finite_number(policy.absolute_tolerance, "absolute_tolerance");
  if (!absolute_tolerance) return std::unexpected(absolute_tolerance.error());
  auto relative_tolerance = json_finite_number(policy.relative_tolerance, "relative_tolerance");
  if (!relative_tolerance) return std::unexpected(relative_tolerance.error());
  return JsonObject{
      {"variance_divisor", json_enum(policy.variance_divisor)},
      {"missing_value_policy", json_enum(policy.missing_value_policy)},
      {"summation_method", json_enum(policy.summation_method)},
      {"absolute_tolerance", *std::move(absolute_tolerance)},
      {"relative_tolerance", *std::move(relative_tolerance)},
      {"random_seed", json_count(policy.random_seed)},
  };
}

Result<void> write_numeric_policy_json(platform::JsonWriter& writer, const NumericPolicy& policy) {
  write_json_fields(writer, TARVIX_TRY(numeric_policy_fields(policy)));
  return {};
}

Result<JsonValue> numeric_policy_to_json_value(const NumericPolicy& policy) {
  return sorted_json_value(TARVIX_TRY(numeric_policy_fields(policy)));
}

}  // namespace tarvix::core
