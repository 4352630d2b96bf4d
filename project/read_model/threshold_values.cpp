/*
 * Maps the five optional thresholds between three forms: named members, text keys and
 * metric-tagged criteria. One table ties each metric to its key and member, and the parser, the
 * lookups and the conversion to criteria all work from it, so a key is spelled in one place. File
 * reading passes through the text reader, which picks TOML or JSON and feeds both to the same
 * field definitions.
 */
#include "project/read_model/threshold_values.hpp"

#include <utility>

#include "core/settings/settings_read.hpp"
#include "platform/json_record.hpp"
#include "platform/sha256.hpp"
#include "platform/toml.hpp"
#include "platform/toml_record.hpp"

namespace tarvix::project {
namespace {

using platform::FieldPresence;
using platform::JsonResult;
using platform::ValueSource;

using ValueMember = std::optional<double> ThresholdValues::*;

// The pointer to member lets one loop or lookup reach any of the thresholds without a switch. Rows
// are also indexed by the metric's numeric value, so the table order must match the enum: mean_p
// sits in row 2 and must have the value 2. A reordered or inserted metric needs the same change
// here.
struct ValueField {
  core::QcMetric metric;
  const char* key;
  ValueMember member;
};

// In metric order; the keys are those of the decision input file and of the request.
constexpr ValueField kValueFields[] = {
    {core::QcMetric::percent_normal, "percent_normal_min", &ThresholdValues::percent_normal_min},
    {core::QcMetric::percent_outliers, "percent_outliers_max", &ThresholdValues::percent_outliers_max},
    {core::QcMetric::mean_p, "mean_p_min", &ThresholdValues::mean_p_min},
    {core::QcMetric::mean_p_variance, "mean_p_variance_max", &ThresholdValues::mean_p_variance_max},
    {core::QcMetric::direct_variance, "direct_variance_max", &ThresholdValues::direct_variance_max},
};

// A finite number or null; `Index` picks the key that a refused value is named by.
template <std::size_t Index>
JsonResult<std::optional<double>> read_value_field(ValueSource& source) {
  // The index is a template argument, so each field gets its own plain function that already knows
  // its key.
  return core::read_optional_finite_number(source, kValueFields[Index].key);
}

// Built once, on first use, and shared by later reads. Each field may be missing, but an unknown
// key is refused, so a misspelled threshold causes an error instead of being silently dropped.
const platform::RecordFields<ThresholdValues>& value_fields() {
  constexpr auto optional = FieldPresence::optional;
  static const auto fields = platform::RecordFields<ThresholdValues>(platform::struct_expecting("ThresholdValues"))
                                 .field(kValueFields[0].key, kValueFields[0].member, read_value_field<0>, optional)
                                 .field(kValueFields[1].key, kValueFields[1].member, read_value_field<1>, optional)
                                 .field(kValueFields[2].key, kValueFields[2].member, read_value_field<2>, optional)
                                 .field(kValueFields[3].key, kValueFields[3].member, read_value_field<3>, optional)
                                 .field(kValueFields[4].key, kValueFields[4].member, read_value_field<4>, optional)
                                 .refuse_unknown_fields();
  return fields;
}

JsonResult<ThresholdValues> read_threshold_values(ValueSource& source) { return value_fields().read(source); }

}  // namespace

std::string_view threshold_values_key(core::QcMetric metric) {
  return kValueFields[static_cast<std::size_t>(metric)].key;
}

std::optional<double> threshold_value_of(const ThresholdValues& values, core::QcMetric metric) {
  return values.*kValueFields[static_cast<std::size_t>(metric)].member;
}

// Returns a reference into `values`, so callers assign through it; it is valid only as long as
// that object lives.
std::optional<double>& threshold_value_of(ThresholdValues& values, core::QcMetric metric) {
  return values.*kValueFields[static_cast<std::size_t>(metric)].member;
}

// The operator comes from the metric, not from the input, so a file cannot turn a minimum into a
// maximum. Unset members are skipped: nothing selected gives an empty list, while a threshold of 0
// is still a criterion.
std::vector<core::ThresholdCriterion> threshold_criteria_from_values(const ThresholdValues& values) {
  std::vector<core::ThresholdCriterion> criteria;
  for (const ValueField& field : kValueFields) {
    if (const auto value = values.*field.member)
      criteria.push_back({field.metric, core::qc_metric_operator(field.metric), *value});
  }
  return criteria;
}

Result<ThresholdValues> read_threshold_values_text(core::SettingsFormat format, std::string text) {
  if (format == core::SettingsFormat::toml) {
    const platform::TomlDocument document = TARVIX_TRY(platform::parse_toml(std::move(text)));
    return platform::read_toml_record(document, read_threshold_values);
  }
  // JSON errors have their own type and are converted here, so callers see one error type for both
  // formats.
  auto values = platform::read_json_text(text, read_threshold_values);
  if (!values) return std::unexpected(platform::to_core_error(values.error()));
  return *values;
}

Result<ThresholdValuesFile> read_threshold_values_file(const platform::Location& path) {
  platform::FileAsOpened read = TARVIX_TRY(core::read_settings_text_as_opened(path));
  // The hash must be taken before the next statement moves the bytes away. It covers the bytes as
  // read, so a change in spacing alone changes it even when the values stay equal.
  std::string file_hash = platform::sha256_hex(read.bytes);
  ThresholdValues values = TARVIX_TRY(read_threshold_values_text(core::settings_file_format(path), std::move(read.bytes)));
  return ThresholdValuesFile{values, std::move(file_hash), read.opened};
}

}  // namespace tarvix::project
