/*
 * Reads and writes the record of numeric conventions, both on its own and as the nested numeric
 * entry of the normalization settings. Those settings use read_numeric_policy as the reader of
 * that entry and numeric_policy_fields as its content, so a key changed here changes their form as
 * well. The JSON, TOML and generic-value readers share one field table, and both writers share one
 * field list.
 */
#include "core/settings/numeric_policy.hpp"

#include "core/settings/settings_json.hpp"
#include "core/settings/settings_read.hpp"

namespace tarvix::core {

using platform::JsonObject;
using platform::JsonValue;

namespace {

using platform::JsonResult;
using platform::ValueSource;

const platform::RecordFields<NumericPolicy>& numeric_policy_reader() {
  constexpr auto defaulted = platform::FieldPresence::defaulted;
  // Created on first use and shared by all later reads. Every entry is defaulted, so an empty map
  // yields the struct's own defaults, such as an absolute tolerance of 1e-12.
  static const auto fields =
      platform::RecordFields<NumericPolicy>(platform::struct_expecting("NumericPolicy"))
          .field("variance_divisor", &NumericPolicy::variance_divisor, read_settings_enum<VarianceDivisor>, defaulted)
          .field("missing_value_policy", &NumericPolicy::missing_value_policy, read_settings_enum<MissingValuePolicy>,
                 defaulted)
          .field("summation_method", &NumericPolicy::summation_method, read_settings_enum<SummationMethod>, defaulted)
          .field("absolute_tolerance", &NumericPolicy::absolute_tolerance,
                 [](ValueSource& source) { return read_finite_number(source, "absolute_tolerance"); }, defaulted)
          .field("relative_tolerance", &NumericPolicy::relative_tolerance,
                 [](ValueSource& source) { return read_finite_number(source, "relative_tolerance"); }, defaulted)
          .field("random_seed", &NumericPolicy::random_seed, platform::read_u64, defaulted);
  return fields;
}

}  // namespace

JsonResult<NumericPolicy> read_numeric_policy(ValueSource& source) { return numeric_policy_reader().read(source); }

JsonResult<NumericPolicy> read_numeric_policy_json(platform::JsonReader& reader) {
  return read_settings_json(reader, &read_numeric_policy);
}

JsonResult<NumericPolicy> read_numeric_policy_toml(const platform::TomlValue& value) {
  return read_settings_toml(value, &read_numeric_policy);
}

JsonResult<NumericPolicy> read_numeric_policy_content(const JsonValue& value) {
  return read_settings_content(value, &read_numeric_policy);
}

// Checks the tolerances in turn, the absolute one first, so when both are NaN the error returned
// is the one for absolute_tolerance. The other entries have no failing path.
Result<JsonObject> numeric_policy_fields(const NumericPolicy& policy) {
  auto absolute_tolerance = json_finite_number(policy.absolute_tolerance, "absolute_tolerance");
  if (!absolute_tolerance) return std::unexpected(absolute_tolerance.error());
  auto relative_tolerance = json_finite_number(policy.relative_tolerance, "relative_tolerance");
  if (!relative_tolerance) return std::unexpected(relative_tolerance.error());
  // The tolerances are moved out of their results, which must not be read after this point.
  return JsonObject{
      {"variance_divisor", json_enum(policy.variance_divisor)},
      {"missing_value_policy", json_enum(policy.missing_value_policy)},
      {"summation_method", json_enum(policy.summation_method)},
      {"absolute_tolerance", *std::move(absolute_tolerance)},
      {"relative_tolerance", *std::move(relative_tolerance)},
      {"random_seed", json_count(policy.random_seed)},
  };
}

// A refused tolerance returns before anything reaches the writer.
Result<void> write_numeric_policy_json(platform::JsonWriter& writer, const NumericPolicy& policy) {
  write_json_fields(writer, TARVIX_TRY(numeric_policy_fields(policy)));
  return {};
}

Result<JsonValue> numeric_policy_to_json_value(const NumericPolicy& policy) {
  return sorted_json_value(TARVIX_TRY(numeric_policy_fields(policy)));
}

}  // namespace tarvix::core
