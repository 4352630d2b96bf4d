/*
 * Turns stored CBOR back into plate keys, coordinates, diagnostics and enumerations along two
 * parallel paths, one pulling items from a decoder and one taking apart a CborValue already in
 * memory. On both paths a record reader builds a FieldSet from a name table, lets read_record call
 * a lambda with a field's position in that table, and then has the FieldSet check the required
 * positions. Diagnostics reuse the plate key and coordinate readers of their own path, and the
 * enumeration readers end in stream_variant or content_variant. Errors travel back through
 * CborRead, so a partly filled record is not handed out.
 */
#include "core/qc_records/qc_field_read.hpp"

#include <array>

#include "core/qc_records/cbor_value_record.hpp"
#include "core/qc_records/qc_record_names.hpp"
#include "platform/cbor_record.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

using platform::CborDecoder;
using platform::CborHead;
using platform::CborRead;
using platform::CborValue;

namespace {

constexpr std::array<std::size_t, 4> kPlateKeyRequired = {0, 2, 3, 4};
constexpr std::array<std::size_t, 2> kCoordinateRequired = {0, 1};
// Path, plate and coordinate (3 to 5) are not required because the writer leaves them out when a
// diagnostic has none.
constexpr std::array<std::size_t, 3> kDiagnosticRequired = {0, 1, 2};

// The array form must hold all five fields, detail included, although kPlateKeyRequired lets a map
// leave the detail out.
constexpr value_record::RecordShape kPlateKeyShape{"struct PlateKey", plate_key_field_names, 5};
constexpr value_record::RecordShape kCoordinateShape{"struct Coordinate", coordinate_field_names, 2};
// Only code, severity and message must stand in the array form.
constexpr value_record::RecordShape kDiagnosticShape{"struct Diagnostic", diagnostic_field_names, 3};

// Turns the position that read_variant finds in names into the enumerator with the same number.
// This holds only while the table lists its names in enumerator order from 0: position 2 becomes
// the enumerator whose value is 2, and the cast checks nothing.
template <typename Enum>
CborRead<Enum> stream_variant(CborDecoder& decoder, const CborHead& pulled, std::span<const std::string_view> names) {
  auto index = platform::cbor_record::read_variant(decoder, pulled, names);
  if (!index) return std::unexpected(index.error());
  return static_cast<Enum>(*index);
}

// In-memory twin of stream_variant, bound by the same match between table order and enumerator
// values. It takes its value over, so callers move theirs in.
template <typename Enum>
CborRead<Enum> content_variant(CborValue value, std::span<const std::string_view> names) {
  auto index = value_record::read_variant(std::move(value), names);
  if (!index) return std::unexpected(index.error());
  return static_cast<Enum>(*index);
}

// The width of 16 passed on is what limits the number to 65535. That limit has to apply before the
// cast, which would quietly turn 65536 into 0.
CborRead<std::uint16_t> read_u16(CborDecoder& decoder, const CborHead& pulled) {
  auto value = platform::cbor_record::read_narrow_count(decoder, pulled, 16);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint16_t>(*value);
}

CborRead<Coordinate> read_coordinate(CborDecoder& decoder, const CborHead& pulled) {
  Coordinate coordinate;
  platform::cbor_record::FieldSet fields(coordinate_field_names);
  TARVIX_TRY(platform::cbor_record::read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    // With two names in the table, any position other than 0 is the column. A third name would end
    // up there too unless this choice is extended.
    return platform::cbor_record::read_into(decoder, read_u16, field == 0 ? coordinate.row : coordinate.column);
  }));
  // Without this check a map holding only a row would come back with whatever column a fresh
  // Coordinate starts with.
  TARVIX_TRY(fields.require(kCoordinateRequired));
  return coordinate;
}

// deserialize_plate_key_cbor is overloaded, so its bare name cannot be passed where a template has
// to deduce the reader's type. The lambda settles on the overload that takes a head already
// pulled.
constexpr auto plate_key = [](CborDecoder& decoder, const CborHead& head) {
  return deserialize_plate_key_cbor(decoder, head);
};
// Binds the enumeration and its name table, which leaves the decoder and head parameters that the
// other stream readers have.
constexpr auto code = [](CborDecoder& decoder, const CborHead& head) {
  return stream_variant<DiagnosticCode>(decoder, head, diagnostic_code_names);
};
constexpr auto severity = [](CborDecoder& decoder, const CborHead& head) {
  return stream_variant<DiagnosticSeverity>(decoder, head, diagnostic_severity_names);
};

// Each case must read the whole value of its entry, because the next key follows directly behind
// it in the stream. Plate and coordinate are nested records that may be null, so
// read_nullable_into wraps readers that expect a real record.
CborRead<Diagnostic> read_diagnostic_record(CborDecoder& decoder, const CborHead& pulled) {
  using namespace platform::cbor_record;
  Diagnostic diagnostic;
  FieldSet fields(diagnostic_field_names);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, code, diagnostic.code);
      case 1: return read_into(decoder, severity, diagnostic.severity);
      case 2: return read_into(decoder, read_text, diagnostic.message);
      case 3: return read_into(decoder, read_optional_text, diagnostic.path);
      case 4: return read_nullable_into(decoder, plate_key, diagnostic.plate);
      default: return read_nullable_into(decoder, read_coordinate, diagnostic.coordinate);
    }
  }));
  TARVIX_TRY(fields.require(kDiagnosticRequired));
  return diagnostic;
}

// Fills the same fields as read_diagnostic_record, but moves each item on to a content reader
// instead of pulling from a stream. The field numbers in both switches refer to
// diagnostic_field_names and have to stay in step.
CborRead<Diagnostic> read_diagnostic_content(CborValue value) {
  using namespace value_record;
  Diagnostic diagnostic;
  FieldSet fields(diagnostic_field_names);
  TARVIX_TRY(
      read_record(std::move(value), kDiagnosticShape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
        switch (field) {
          case 0: return read_into(std::move(item), read_diagnostic_code_content, diagnostic.code);
          case 1: return read_into(std::move(item), read_diagnostic_severity_content, diagnostic.severity);
          case 2: diagnostic.message = TARVIX_TRY(read_string(std::move(item))); return {};
          case 3: diagnostic.path = TARVIX_TRY(read_optional_string(std::move(item), "path string")); return {};
          case 4:
            diagnostic.plate = TARVIX_TRY(read_optional(std::move(item), deserialize_plate_key_content));
            return {};
          default:
            diagnostic.coordinate = TARVIX_TRY(read_optional(std::move(item), read_coordinate_content));
            return {};
        }
      }));
  TARVIX_TRY(fields.require(kDiagnosticRequired));
  return diagnostic;
}

}  // namespace

// Serves callers that have not pulled the item's head: read_next supplies it and the lambda passes
// it to the two-argument overload, where the decoding is done. The other one-argument readers
// below work the same way.
CborRead<PlateKey> deserialize_plate_key_cbor(CborDecoder& decoder) {
  return platform::cbor_record::read_next(decoder,
                                [](CborDecoder& d, const CborHead& h) { return deserialize_plate_key_cbor(d, h); });
}

CborRead<PlateKey> deserialize_plate_key_cbor(CborDecoder& decoder, const CborHead& pulled) {
  using namespace platform::cbor_record;
  PlateKey key;
  FieldSet fields(plate_key_field_names);
  TARVIX_TRY(read_record(decoder, pulled, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, read_text, key.condition.text);
      case 1: return read_into(decoder, read_optional_text, key.detail);
      // A null detail and a missing one both end as an empty optional: the first through
      // read_optional_text, the second because this case does not run.
      case 2: return read_into(decoder, read_text, key.source_plate.text);
      case 3: return read_into(decoder, read_text, key.batch.text);
      default: return read_into(decoder, read_text, key.replicate.text);
    }
  }));
  TARVIX_TRY(fields.require(kPlateKeyRequired));
  return key;
}

CborRead<std::vector<Diagnostic>> deserialize_diagnostic_cbor(CborDecoder& decoder) {
  return platform::cbor_record::read_next(decoder,
                                [](CborDecoder& d, const CborHead& h) { return deserialize_diagnostic_cbor(d, h); });
}

CborRead<std::vector<Diagnostic>> deserialize_diagnostic_cbor(CborDecoder& decoder, const CborHead& pulled) {
  return platform::cbor_record::read_list(decoder, pulled, read_diagnostic_record);
}

CborRead<DisabledComponentReason> read_disabled_reason_cbor(CborDecoder& decoder) {
  return platform::cbor_record::read_next(decoder,
                                [](CborDecoder& d, const CborHead& h) { return read_disabled_reason_cbor(d, h); });
}

CborRead<DisabledComponentReason> read_disabled_reason_cbor(CborDecoder& decoder, const CborHead& pulled) {
  return stream_variant<DisabledComponentReason>(decoder, pulled, disabled_component_reason_names);
}

CborRead<AnalysisProfile> read_analysis_profile_cbor(CborDecoder& decoder) {
  return platform::cbor_record::read_next(decoder,
                                [](CborDecoder& d, const CborHead& h) { return read_analysis_profile_cbor(d, h); });
}

CborRead<AnalysisProfile> read_analysis_profile_cbor(CborDecoder& decoder, const CborHead& pulled) {
  // The names come from the settings texts, so changing a profile's text there also changes which
  // stored records can be read.
  return stream_variant<AnalysisProfile>(decoder, pulled, settings_enum_texts<AnalysisProfile>());
}

CborRead<PlateKey> deserialize_plate_key_content(CborValue value) {
  using namespace value_record;
  PlateKey key;
  FieldSet fields(plate_key_field_names);
  TARVIX_TRY(
      read_record(std::move(value), kPlateKeyShape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
        // The detail is dealt with before the shared read_string below because it alone may be
        // null.
        if (field == 1) {
          key.detail = TARVIX_TRY(read_optional_string(std::move(item)));
          return {};
        }
        std::string text = TARVIX_TRY(read_string(std::move(item)));
        // Position 1 has already returned, so default stands for 4, the replicate.
        switch (field) {
          case 0: key.condition.text = std::move(text); break;
          case 2: key.source_plate.text = std::move(text); break;
          case 3: key.batch.text = std::move(text); break;
          default: key.replicate.text = std::move(text); break;
        }
        return {};
      }));
  TARVIX_TRY(fields.require(kPlateKeyRequired));
  return key;
}

CborRead<Coordinate> read_coordinate_content(CborValue value) {
  using namespace value_record;
  Coordinate coordinate;
  FieldSet fields(coordinate_field_names);
  TARVIX_TRY(
      read_record(std::move(value), kCoordinateShape, fields, [&](std::size_t field, CborValue item) -> CborRead<void> {
        // The 16-bit limit is applied here, as in read_u16, so the cast below loses nothing.
        const std::uint64_t number = TARVIX_TRY(read_narrow_count(std::move(item), 16));
        (field == 0 ? coordinate.row : coordinate.column) = static_cast<std::uint16_t>(number);
        return {};
      }));
  TARVIX_TRY(fields.require(kCoordinateRequired));
  return coordinate;
}

CborRead<std::vector<Diagnostic>> read_diagnostics_content(CborValue value) {
  return value_record::read_list(std::move(value), read_diagnostic_content);
}

CborRead<DiagnosticCode> read_diagnostic_code_content(CborValue value) {
  return content_variant<DiagnosticCode>(std::move(value), diagnostic_code_names);
}

CborRead<DiagnosticSeverity> read_diagnostic_severity_content(CborValue value) {
  return content_variant<DiagnosticSeverity>(std::move(value), diagnostic_severity_names);
}

CborRead<DisabledComponentReason> read_disabled_reason_content(CborValue value) {
  return content_variant<DisabledComponentReason>(std::move(value), disabled_component_reason_names);
}

// The Mann-Whitney enumerations have only this in-memory form, with no stream counterpart among
// the readers above.
CborRead<MannWhitneyAlternative> read_mann_whitney_alternative_content(CborValue value) {
  return content_variant<MannWhitneyAlternative>(std::move(value), mann_whitney_alternative_names);
}

CborRead<MannWhitneyMethod> read_mann_whitney_method_content(CborValue value) {
  return content_variant<MannWhitneyMethod>(std::move(value), mann_whitney_method_names);
}

}  // namespace tarvix::core
