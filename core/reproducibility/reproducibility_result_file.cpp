/*
 * Maps a reproducibility run and a cached density view to their CBOR payloads and passes those
 * payloads to the generic result-file functions. Encoders open a map and let the per-type
 * serializers add whole entries; decoders pull the map head, dispatch on the field's position and
 * check at the end that nothing required is missing. The file functions add only the path, the
 * kind and the replace choice, so the payload functions work on a bare encoder or decoder and know
 * nothing of files.
 */
#include "core/reproducibility/reproducibility_result_file.hpp"

#include <array>

#include "core/native/result_file.hpp"
#include "core/reproducibility/scientific_cbor.hpp"
#include "platform/cbor_record.hpp"

namespace tarvix::core {
namespace {

using platform::CborDecoder;
using platform::CborEncoder;
using platform::CborRead;
using platform::CborWrite;
using namespace platform::cbor_record;

// Counterpart of read_into for deserializers that pull their own head and return a finished value.
// The target is assigned only on success; on failure the error is moved out and the target keeps
// what it had.
template <typename T>
CborRead<void> store(CborRead<T> value, T& target) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// Positions in this table are the case numbers in the decoder, while the encoder spells the same
// keys out by hand, so a rename or a new field has to reach both.
constexpr std::array<std::string_view, 4> kResultFields = {"before", "after", "scientific_before",
                                                           "scientific_after"};
// A payload lacking one of these fails to decode instead of passing default statistics off as
// results.
constexpr std::array<std::size_t, 4> kResultRequired = {0, 1, 2, 3};

constexpr std::array<std::string_view, 5> kViewFields = {"revision", "axis_minimum", "axis_maximum", "original",
                                                         "curated"};
constexpr std::array<std::size_t, 5> kViewRequired = {0, 1, 2, 3, 4};

constexpr std::array<std::string_view, 2> kCachedFields = {"key", "value"};
constexpr std::array<std::size_t, 2> kCachedRequired = {0, 1};

// Works on the head of the "value" item, already pulled by read_into. The view is built locally
// and returned after the required check, so a failed read hands back no half-filled view.
CborRead<ReproducibilityDensityView> read_density_view(CborDecoder& decoder, const platform::CborHead& head) {
  ReproducibilityDensityView view;
  FieldSet fields(kViewFields);
  auto read = read_record(decoder, head, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, platform::cbor_record::read_text, view.revision);
      case 1: return read_into(decoder, read_float, view.axis_minimum);
      case 2: return read_into(decoder, read_float, view.axis_maximum);
      // No head is passed on, because the density deserializer pulls the next item itself. Pulling
      // one here first would take the map head away from it.
      case 3: return store(deserialize_reproducibility_density_cbor(decoder), view.original);
      default: return store(deserialize_reproducibility_density_cbor(decoder), view.curated);
    }
  });
  if (!read) return std::unexpected(read.error());
  if (auto complete = fields.require(kViewRequired); !complete) return std::unexpected(complete.error());
  return view;
}

}  // namespace

CborRead<ReproducibilityResult> decode_reproducibility_result_payload(CborDecoder& decoder) {
  ReproducibilityResult result;
  FieldSet fields(kResultFields);
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  // The two pooled fields share one type and the two scientific fields another, so swapping cases
  // within such a pair would still compile and silently exchange the before and after values.
  auto read = read_record(decoder, *head, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return store(deserialize_reproducibility_statistics_cbor(decoder), result.before);
      case 1: return store(deserialize_reproducibility_statistics_cbor(decoder), result.after);
      case 2: return store(deserialize_scientific_reproducibility_cbor(decoder), result.scientific_before);
      default: return store(deserialize_scientific_reproducibility_cbor(decoder), result.scientific_after);
    }
  });
  if (!read) return std::unexpected(read.error());
  if (auto complete = fields.require(kResultRequired); !complete) return std::unexpected(complete.error());
  return result;
}

CborRead<CachedViewValue> decode_reproducibility_density_payload(CborDecoder& decoder) {
  CachedViewValue cached;
  FieldSet fields(kCachedFields);
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  auto read = read_record(decoder, *head, fields, [&](std::size_t field) -> CborRead<void> {
    // Unknown keys do not reach this lambda, so a field other than 0 is position 1, the "value"
    // entry.
    if (field == 0) return read_into(decoder, platform::cbor_record::read_text, cached.key);
    return read_into(decoder, read_density_view, cached.value);
  });
  if (!read) return std::unexpected(read.error());
  if (auto complete = fields.require(kCachedRequired); !complete) return std::unexpected(complete.error());
  return cached;
}

// Each serializer writes a key together with its map, so these four calls account for the four
// entries announced.
CborWrite encode_reproducibility_result_payload(CborEncoder& encoder, const ReproducibilityResult& result) {
  TARVIX_TRY(encoder.begin_map(kResultFields.size()));
  TARVIX_TRY(serialize_reproducibility_statistics_cbor(encoder, "before", result.before));
  TARVIX_TRY(serialize_reproducibility_statistics_cbor(encoder, "after", result.after));
  TARVIX_TRY(serialize_scientific_reproducibility_cbor(encoder, "scientific_before", result.scientific_before));
  return serialize_scientific_reproducibility_cbor(encoder, "scientific_after", result.scientific_after);
}

// Nests two maps: the outer has two entries, and the value of its second is the inner map of five,
// made up of the revision, two axis bounds and two densities. Nothing closes either map, since a
// map of announced length ends with its last entry; a call too many or too few would shift
// everything after it.
CborWrite encode_reproducibility_density_payload(CborEncoder& encoder, const CachedViewValue& value) {
  TARVIX_TRY(encoder.begin_map(kCachedFields.size()));
  TARVIX_TRY(encoder.write_text("key"));
  TARVIX_TRY(encoder.write_text(value.key));
  TARVIX_TRY(encoder.write_text("value"));
  const ReproducibilityDensityView& view = value.value;
  TARVIX_TRY(encoder.begin_map(kViewFields.size()));
  TARVIX_TRY(encoder.write_text("revision"));
  TARVIX_TRY(encoder.write_text(view.revision));
  TARVIX_TRY(encoder.write_text("axis_minimum"));
  // Written as a float even for a whole number such as 1.0, because the reader rejects CBOR
  // integers here.
  TARVIX_TRY(encoder.write_float(view.axis_minimum));
  TARVIX_TRY(encoder.write_text("axis_maximum"));
  TARVIX_TRY(encoder.write_float(view.axis_maximum));
  TARVIX_TRY(serialize_reproducibility_density_cbor(encoder, "original", view.original));
  return serialize_reproducibility_density_cbor(encoder, "curated", view.curated);
}

Result<void> write_reproducibility_result_file(const platform::Location& path, const ReproducibilityResult& result,
                                               bool replace) {
  // The callback borrows the result by reference, so it is valid only during this call.
  return write_result_file(path, kReproducibilityResultKind, replace, [&](CborEncoder& encoder) {
    return encode_reproducibility_result_payload(encoder, result);
  });
}

Result<ReproducibilityResult> read_reproducibility_result_file(const platform::Location& path) {
  // Kind and decoder belong together: the constant is the one write_reproducibility_result_file
  // passes, and the decoder mirrors its encoder.
  return read_result_file<ReproducibilityResult>(path, kReproducibilityResultKind,
                                                 decode_reproducibility_result_payload);
}

Result<void> write_reproducibility_density_result(const platform::Location& path, std::string_view kind,
                                                  const CachedViewValue& value) {
  return write_result_file(path, kind, true, [&](CborEncoder& encoder) {
    return encode_reproducibility_density_payload(encoder, value);
  });
}

Result<CachedViewValue> read_reproducibility_density_result(const platform::Location& path) {
  return read_result_file<CachedViewValue>(path, kReproducibilityDensityResultKind,
                                           decode_reproducibility_density_payload);
}

}  // namespace tarvix::core
