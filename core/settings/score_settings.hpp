// Settings of the S-score calculation: two optional eligibility fixes that the record's profile
// resolves when absent, the profile itself and the IQR scaling switch; their written forms, the
// resolution and the check the calculation makes before it scores.
// Thread-safety: plain value; stateless functions.
#pragma once

#include <cstdint>
#include <optional>

#include "core/settings/analysis_profile.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"
#include "platform/toml.hpp"

namespace tarvix::core {

struct SScoreConfig {
  std::optional<bool> count_available_replicates{};               // absent: follows the profile
  std::optional<std::uint64_t> minimum_experimental_replicates{};  // absent: follows the profile
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
  bool iqr_scale = true;

  friend bool operator==(const SScoreConfig&, const SScoreConfig&) = default;
};

// Readers: map or sequence form, every key optional; the fixes stay absent when left out (or null in
// JSON).
platform::JsonResult<SScoreConfig> read_sscore_config(platform::ValueSource& source);
platform::JsonResult<SScoreConfig> read_sscore_config_json(platform::JsonReader& reader);
platform::JsonResult<SScoreConfig> read_sscore_config_toml(const platform::TomlValue& value);

// Absent fixes leave their keys out; the direct form keeps field order, the generic value byte order.
void write_s_score_config_json(platform::JsonWriter& writer, const SScoreConfig& config);
platform::JsonValue serialize_s_score_config_value(const SScoreConfig& config);

// The explicit value, else 2 under scientific_v2 and 1 otherwise.
std::uint64_t effective_minimum_experimental_replicates(const SScoreConfig& config);
// The explicit value, else false under quorvane_compatible_v1 and true otherwise.
bool effective_count_available_replicates(const SScoreConfig& config);

// Refuses an explicit minimum of 0.
Result<void> check_s_score_settings(const SScoreConfig& config);

}  // namespace tarvix::core
