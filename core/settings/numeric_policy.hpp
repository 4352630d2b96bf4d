// The numeric conventions recorded with every normalization settings record: variance divisor,
// missing-value convention, summation method, tolerances and seed. A record of conventions only: no
// computation branches on any field, and nothing validates it.
// Thread-safety: plain value; stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/settings/import_settings.hpp"
#include "core/settings/settings_enum.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"
#include "platform/toml.hpp"

namespace tarvix::core {

enum class VarianceDivisor : std::uint8_t { population, sample };
enum class SummationMethod : std::uint8_t { neumaier };

template <>
struct SettingsEnumTexts<VarianceDivisor> {
  static constexpr std::array<std::string_view, 2> file = {"population", "sample"};
};
template <>
struct SettingsEnumTexts<SummationMethod> {
  static constexpr std::array<std::string_view, 1> file = {"neumaier"};
};

struct NumericPolicy {
  VarianceDivisor variance_divisor = VarianceDivisor::population;
  MissingValuePolicy missing_value_policy = MissingValuePolicy::empty_and_na_n_tokens;
  SummationMethod summation_method = SummationMethod::neumaier;
  double absolute_tolerance = 1e-12;
  double relative_tolerance = 1e-10;
  std::uint64_t random_seed = 0;

  friend bool operator==(const NumericPolicy&, const NumericPolicy&) = default;
};

// Readers: map or sequence form, every key optional, unknown keys skipped; non-finite tolerances are
// refused. In TOML an array longer than six values keeps its first six.
platform::JsonResult<NumericPolicy> read_numeric_policy(platform::ValueSource& source);
platform::JsonResult<NumericPolicy> read_numeric_policy_json(platform::JsonReader& reader);
platform::JsonResult<NumericPolicy> read_numeric_policy_toml(const platform::TomlValue& value);
platform::JsonResult<NumericPolicy> read_numeric_policy_content(const platform::JsonValue& value);

// The record in field order, for the writers of the records that hold it. A non-finite tolerance
// fails with InternalInvariant (no reader would take the null it would become).
Result<platform::JsonObject> numeric_policy_fields(const NumericPolicy& policy);
Result<void> write_numeric_policy_json(platform::JsonWriter& writer, const NumericPolicy& policy);
Result<platform::JsonValue> numeric_policy_to_json_value(const NumericPolicy& policy);

}  // namespace tarvix::core
