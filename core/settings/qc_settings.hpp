// Settings of the quality control: Z-score QC, plate Mann-Whitney QC and the switches of the four QC
// components; their written forms (absent optional fixes left out), the resolution of the optional
// fixes by profile, and the checks made before QC starts.
// Thread-safety: plain values; stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/settings/analysis_profile.hpp"
#include "core/settings/settings_enum.hpp"
#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_record.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"
#include "platform/toml.hpp"

namespace tarvix::core {

enum class ZQcGrouping : std::uint8_t { within_batch, across_batches };
using ZGrouping = ZQcGrouping;

template <>
struct SettingsEnumTexts<ZQcGrouping> {
  static constexpr std::array<std::string_view, 2> file = {"within_batch", "across_batches"};
};

// The optional fields are calculation fixes: absent, they follow the record's own profile at run
// time, and the record is never rewritten with the resolved values.
struct ZQcConfig {
  std::optional<bool> check_all_replicates{};
  std::optional<bool> use_available_replicates{};
  std::optional<bool> respect_batch_grouping{};
  std::optional<bool> report_unassessed_z{};
  std::optional<bool> require_informative_z{};
  std::optional<std::uint8_t> minimum_z_coverage_percent{};  // valid 0..100; absent counts as 100
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
  double threshold = 1.4;  // valid: finite and not below zero
  ZQcGrouping grouping = ZQcGrouping::within_batch;

  friend bool operator==(const ZQcConfig&, const ZQcConfig&) = default;
};

struct PlateQcConfig {
  std::optional<bool> retain_untestable_replicates{};  // absent: follows the profile
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
  std::uint64_t exact_limit = 200;
  bool continuity_correction = true;
  std::uint64_t minimum_sample = 2;

  friend bool operator==(const PlateQcConfig&, const PlateQcConfig&) = default;
};

struct QcComponentConfig {
  bool z_normality = true;
  bool plate_mann_whitney = true;
  bool condition_mw_variance = true;  // needs plate_mann_whitney
  bool direct_variance = true;

  friend bool operator==(const QcComponentConfig&, const QcComponentConfig&) = default;
};

// Readers: map or sequence form, every key optional; optional fixes stay absent when left out (or null
// in JSON); the coverage must fit 0..255 and a non-finite threshold is refused.
platform::JsonResult<ZQcConfig> read_z_qc_config(platform::ValueSource& source);
platform::JsonResult<PlateQcConfig> read_plate_qc_config(platform::ValueSource& source);
platform::JsonResult<QcComponentConfig> read_qc_component_config(platform::ValueSource& source);
platform::JsonResult<ZQcConfig> read_z_qc_config_json(platform::JsonReader& reader);
platform::JsonResult<PlateQcConfig> read_plate_qc_config_json(platform::JsonReader& reader);
platform::JsonResult<QcComponentConfig> read_qc_component_config_json(platform::JsonReader& reader);
platform::JsonResult<ZQcGrouping> read_z_qc_grouping_json(platform::JsonReader& reader);

// Direct writers, keys in field order, absent optional fields left out. A non-finite threshold
// fails with InternalInvariant.
Result<void> write_z_qc_config_json(platform::JsonWriter& writer, const ZQcConfig& config);
void write_plate_qc_config_json(platform::JsonWriter& writer, const PlateQcConfig& config);
void write_qc_component_config_json(platform::JsonWriter& writer, const QcComponentConfig& config);
// Generic values with the same omissions, keys in byte order.
Result<platform::JsonValue> z_qc_config_to_json_value(const ZQcConfig& config);
platform::JsonValue plate_qc_config_to_json_value(const PlateQcConfig& config);
platform::JsonValue qc_components_to_json_value(const QcComponentConfig& config);

// The Z-score QC settings a run uses, every fix settled.
struct ResolvedZQcSettings {
  bool check_all_replicates;
  bool use_available_replicates;
  bool respect_batch_grouping;
  bool report_unassessed_z;
  bool require_informative_z;
  std::uint8_t minimum_z_coverage_percent;

  friend bool operator==(const ResolvedZQcSettings&, const ResolvedZQcSettings&) = default;
};

// What an absent fix means under `profile`.
ResolvedZQcSettings z_qc_profile_defaults(AnalysisProfile profile);

// Each given value unchanged, each absent one from the record's own profile.
ResolvedZQcSettings resolve_z_qc_settings(const ZQcConfig& config);
bool resolve_retain_untestable_replicates(const PlateQcConfig& config);

// The batch joins the replicate group key only when grouping within batches and respecting them.
bool z_qc_groups_by_batch(const ZQcConfig& config);
// A non-outlier is `no_outlier_detected` rather than `normal` when either assessment rule is on.
bool z_qc_reports_no_outlier_detected(const ResolvedZQcSettings& settings);

// Before any QC component runs: the variance dependency, then the three profiles equal (whichever
// components are on).
Result<void> check_qc_component_settings(const QcComponentConfig& components, AnalysisProfile dataset_profile,
                                         const ZQcConfig& z_qc, const PlateQcConfig& plate_qc);
// Z-score QC's own settings: the threshold, then a present coverage.
Result<void> check_z_qc_settings(const ZQcConfig& config);

}  // namespace tarvix::core
