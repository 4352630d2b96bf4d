// The CBOR pieces the QC result records share: single-entry field writers (each appends one text key
// and its value to the map its caller opened, whose head already counts the entry), the two QC
// configuration entries, plate keys, coordinates and diagnostic lists. Heads and floats take their
// shortest forms (the encoder's rules); every container has a definite length.
// Thread-safety: stateless functions over the caller's encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/domain/diagnostic.hpp"
#include "core/domain/plate_key.hpp"
#include "core/settings/qc_settings.hpp"
#include "platform/cbor.hpp"

namespace tarvix::core {

platform::CborWrite write_text_field_cbor(platform::CborEncoder& map, std::string_view key, std::string_view value);
platform::CborWrite write_float_field_cbor(platform::CborEncoder& map, std::string_view key, double value);
// Null when absent; the key is always written.
platform::CborWrite write_optional_float_field_cbor(platform::CborEncoder& map, std::string_view key,
                                                    const std::optional<double>& value);
platform::CborWrite write_bool_field_cbor(platform::CborEncoder& map, std::string_view key, bool value);
platform::CborWrite write_count_field_cbor(platform::CborEncoder& map, std::string_view key, std::uint64_t value);

platform::CborWrite serialize_source_hash_cbor_field(platform::CborEncoder& map, std::string_view hash);
platform::CborWrite serialize_minimum_coverage_percent_cbor_field(platform::CborEncoder& map, std::uint8_t value);
platform::CborWrite serialize_minimum_z_coverage_percent_cbor_field(platform::CborEncoder& map, std::uint8_t value);
platform::CborWrite serialize_require_informative_z_cbor_field(platform::CborEncoder& map, bool value);
platform::CborWrite serialize_grouping_cbor_field(platform::CborEncoder& map, ZQcGrouping grouping);

// "z_configuration": the optional fixes that are set (never null), then profile, threshold, grouping.
platform::CborWrite write_z_configuration_field_cbor(platform::CborEncoder& map, const ZQcConfig& config);
// "plate_configuration": retain_untestable_replicates when set, then profile, exact_limit,
// continuity_correction, minimum_sample.
platform::CborWrite write_plate_configuration_field_cbor(platform::CborEncoder& map, const PlateQcConfig& config);

// A map of all five keys in field order; an absent detail is null, never left out.
platform::CborWrite serialize_plate_key_cbor(platform::CborEncoder& encoder, const PlateKey& key);
// A map of "row" and "column".
platform::CborWrite serialize_coordinate_cbor(platform::CborEncoder& encoder, const Coordinate& coordinate);
// "diagnostics" and an array of one map per diagnostic: code, severity, message, then path, plate and
// coordinate only when present. A path that is not valid UTF-8 fails with the value error
// "path contains invalid UTF-8 characters".
platform::CborWrite serialize_diagnostics_cbor(platform::CborEncoder& map, std::span<const Diagnostic> diagnostics);

}  // namespace tarvix::core
