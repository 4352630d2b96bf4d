/*
 * Writes QC settings, plate keys, coordinates and diagnostics as CBOR map entries through a
 * caller's encoder. The small field writers each put a text key and then one value; the
 * configuration and record writers build on them. Map and array heads carry their entry count and
 * go out before the contents, so each count is worked out first and has to agree with the writes
 * that follow. The field writers open no outer map: the caller has begun it and counted each field
 * as one entry. State lives in the encoder alone, so the order of calls is the order of the
 * output.
 */
#include "core/qc_records/qc_field_cbor.hpp"

#include <string>

#include "core/settings/analysis_profile.hpp"
#include "platform/core_error.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {

using platform::CborEncodeError;
using platform::CborEncoder;
using platform::CborWrite;

CborWrite write_text_field_cbor(CborEncoder& map, std::string_view key, std::string_view value) {
  TARVIX_TRY(map.write_text(key));
  return map.write_text(value);
}

CborWrite write_float_field_cbor(CborEncoder& map, std::string_view key, double value) {
  TARVIX_TRY(map.write_text(key));
  return map.write_float(value);
}

// An absent value still writes its key, with null, so the field takes one entry either way and the
// caller's count does not depend on it.
CborWrite write_optional_float_field_cbor(CborEncoder& map, std::string_view key, const std::optional<double>& value) {
  TARVIX_TRY(map.write_text(key));
  return value ? map.write_float(*value) : map.write_null();
}

CborWrite write_bool_field_cbor(CborEncoder& map, std::string_view key, bool value) {
  TARVIX_TRY(map.write_text(key));
  return map.write_bool(value);
}

CborWrite write_count_field_cbor(CborEncoder& map, std::string_view key, std::uint64_t value) {
  TARVIX_TRY(map.write_text(key));
  return map.write_unsigned(value);
}

CborWrite serialize_source_hash_cbor_field(CborEncoder& map, std::string_view hash) {
  return write_text_field_cbor(map, "source_hash", hash);
}

// The byte widens to 64 bits and is written as an unsigned integer, with no check that it is at
// most 100.
CborWrite serialize_minimum_coverage_percent_cbor_field(CborEncoder& map, std::uint8_t value) {
  return write_count_field_cbor(map, "minimum_coverage_percent", value);
}

CborWrite serialize_minimum_z_coverage_percent_cbor_field(CborEncoder& map, std::uint8_t value) {
  return write_count_field_cbor(map, "minimum_z_coverage_percent", value);
}

CborWrite serialize_require_informative_z_cbor_field(CborEncoder& map, bool value) {
  return write_bool_field_cbor(map, "require_informative_z", value);
}

CborWrite serialize_grouping_cbor_field(CborEncoder& map, ZQcGrouping grouping) {
  return write_text_field_cbor(map, "grouping", settings_enum_text(grouping));
}

namespace {

// Unlike the optional float, an absent value writes neither key nor null, so the caller must leave
// it out of the map's entry count. A present false is written and counted.
CborWrite write_optional_bool_field_cbor(CborEncoder& map, std::string_view key, const std::optional<bool>& value) {
  if (!value) return {};
  return write_bool_field_cbor(map, key, *value);
}

CborWrite write_profile_field_cbor(CborEncoder& map, AnalysisProfile profile) {
  return write_text_field_cbor(map, "profile", analysis_profile_file_text(profile));
}

}  // namespace

CborWrite write_z_configuration_field_cbor(CborEncoder& map, const ZQcConfig& config) {
  // Serves only the count, so its order does not matter. A new optional bool has to be added both
  // here and to the writes below, or the map head will disagree with its contents.
  const std::optional<bool> fixes[] = {config.check_all_replicates, config.use_available_replicates,
                                       config.respect_batch_grouping, config.report_unassessed_z,
                                       config.require_informative_z};
  // Three entries are unconditional: profile, threshold and grouping. With only
  // require_informative_z and minimum_z_coverage_percent set the count is 3 + 1 + 1 = 5; with all
  // six optionals set it is 9.
  std::uint64_t entries = 3;
  for (const auto& fix : fixes) entries += fix.has_value() ? 1 : 0;
  entries += config.minimum_z_coverage_percent.has_value() ? 1 : 0;

  TARVIX_TRY(map.write_text("z_configuration"));
  TARVIX_TRY(map.begin_map(entries));
  TARVIX_TRY(write_optional_bool_field_cbor(map, "check_all_replicates", config.check_all_replicates));
  TARVIX_TRY(write_optional_bool_field_cbor(map, "use_available_replicates", config.use_available_replicates));
  TARVIX_TRY(write_optional_bool_field_cbor(map, "respect_batch_grouping", config.respect_batch_grouping));
  TARVIX_TRY(write_optional_bool_field_cbor(map, "report_unassessed_z", config.report_unassessed_z));
  // Tests presence, not the flag's value, to match has_value() in the count: a stored false is
  // still written.
  if (config.require_informative_z) {
    TARVIX_TRY(serialize_require_informative_z_cbor_field(map, *config.require_informative_z));
  }
  if (config.minimum_z_coverage_percent) {
    TARVIX_TRY(serialize_minimum_z_coverage_percent_cbor_field(map, *config.minimum_z_coverage_percent));
  }
  TARVIX_TRY(write_profile_field_cbor(map, config.profile));
  TARVIX_TRY(write_float_field_cbor(map, "threshold", config.threshold));
  return serialize_grouping_cbor_field(map, config.grouping);
}

CborWrite write_plate_configuration_field_cbor(CborEncoder& map, const PlateQcConfig& config) {
  TARVIX_TRY(map.write_text("plate_configuration"));
  // Four entries are unconditional; the fifth is the optional flag, counted when it is present,
  // even if it holds false.
  TARVIX_TRY(map.begin_map(config.retain_untestable_replicates ? 5 : 4));
  TARVIX_TRY(
      write_optional_bool_field_cbor(map, "retain_untestable_replicates", config.retain_untestable_replicates));
  TARVIX_TRY(write_profile_field_cbor(map, config.profile));
  TARVIX_TRY(write_count_field_cbor(map, "exact_limit", config.exact_limit));
  TARVIX_TRY(write_bool_field_cbor(map, "continuity_correction", config.continuity_correction));
  return write_count_field_cbor(map, "minimum_sample", config.minimum_sample);
}

CborWrite serialize_plate_key_cbor(CborEncoder& encoder, const PlateKey& key) {
  TARVIX_TRY(encoder.begin_map(5));
  TARVIX_TRY(write_text_field_cbor(encoder, "condition", key.condition.text));
  TARVIX_TRY(encoder.write_text("detail"));
  // A missing detail becomes null rather than a dropped key, which keeps the count fixed at 5.
  TARVIX_TRY(key.detail ? encoder.write_text(*key.detail) : encoder.write_null());
  TARVIX_TRY(write_text_field_cbor(encoder, "source_plate", key.source_plate.text));
  TARVIX_TRY(write_text_field_cbor(encoder, "batch", key.batch.text));
  return write_text_field_cbor(encoder, "replicate", key.replicate.text);
}

CborWrite serialize_coordinate_cbor(CborEncoder& encoder, const Coordinate& coordinate) {
  TARVIX_TRY(encoder.begin_map(2));
  TARVIX_TRY(write_count_field_cbor(encoder, "row", coordinate.row));
  return write_count_field_cbor(encoder, "column", coordinate.column);
}

namespace {

CborWrite serialize_diagnostic_cbor(CborEncoder& encoder, const Diagnostic& diagnostic) {
  // Code, severity and message are unconditional. A diagnostic with a path and a coordinate but no
  // plate gives 3 + 1 + 0 + 1 = 5.
  const std::uint64_t entries = 3 + (diagnostic.path ? 1 : 0) + (diagnostic.plate ? 1 : 0) +
                                (diagnostic.coordinate ? 1 : 0);
  TARVIX_TRY(encoder.begin_map(entries));
  TARVIX_TRY(write_text_field_cbor(encoder, "code", diagnostic_code_name(diagnostic.code)));
  TARVIX_TRY(write_text_field_cbor(encoder, "severity", diagnostic_severity_name(diagnostic.severity)));
  TARVIX_TRY(write_text_field_cbor(encoder, "message", diagnostic.message));
  if (diagnostic.path) {
    // CBOR text strings must be UTF-8, so a path in other bytes ends the write with an error. The
    // map head and three entries have been written by then, so the output is left incomplete.
    if (!is_valid_utf8(*diagnostic.path)) {
      return std::unexpected(CborEncodeError::value(std::string(kPathNotUtf8Message)));
    }
    TARVIX_TRY(write_text_field_cbor(encoder, "path", *diagnostic.path));
  }
  if (diagnostic.plate) {
    TARVIX_TRY(encoder.write_text("plate"));
    TARVIX_TRY(serialize_plate_key_cbor(encoder, *diagnostic.plate));
  }
  if (diagnostic.coordinate) {
    TARVIX_TRY(encoder.write_text("coordinate"));
    TARVIX_TRY(serialize_coordinate_cbor(encoder, *diagnostic.coordinate));
  }
  return {};
}

}  // namespace

// Keeps the span's order; an empty span still writes the key, with an array of length 0.
CborWrite serialize_diagnostics_cbor(CborEncoder& map, std::span<const Diagnostic> diagnostics) {
  TARVIX_TRY(map.write_text("diagnostics"));
  TARVIX_TRY(map.begin_array(diagnostics.size()));
  for (const auto& diagnostic : diagnostics) TARVIX_TRY(serialize_diagnostic_cbor(map, diagnostic));
  return {};
}

}  // namespace tarvix::core
