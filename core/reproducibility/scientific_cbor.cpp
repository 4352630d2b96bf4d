/*
 * Converts scientific reproducibility, a list of plate pairs with its aggregate, to and from
 * nested CBOR maps. Writing descends from the value to its pairs and from a pair to its treatment
 * and plate keys. Reading follows the same path, each level taking a head that is already pulled
 * and returning a complete record or the first error. The correlation fields may be missing on
 * reading although the writer includes their keys every time.
 */
#include "core/reproducibility/scientific_cbor.hpp"

#include "core/qc_records/qc_field_cbor.hpp"
#include "core/qc_records/qc_field_read.hpp"

#include <array>

#include "platform/cbor_record.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {
namespace {

using namespace platform::cbor_record;

// The positions are the case numbers in read_value, and kValueRequired refers to them as well.
constexpr std::array<std::string_view, 3> kValueFields = {"pairs", "aggregate_r", "aggregate_weight"};
// Position 1, aggregate_r, may be missing and then stays empty, which is also its state when no
// pair carried weight. The weight itself must be present, even as 0.
constexpr std::array<std::size_t, 2> kValueRequired = {0, 2};

constexpr std::array<std::string_view, 8> kPairFields = {"treatment", "source_plate", "batch",     "first",
                                                         "second",    "valid_count",  "pearson_r", "p_value"};
// Leaves out positions 6 and 7, since a pair may have neither a correlation nor a p value.
constexpr std::array<std::size_t, 6> kPairRequired = {0, 1, 2, 3, 4, 5};

constexpr std::array<std::size_t, 1> kTreatmentRequired = {0};

// Plate keys read as every result payload reads them: detail null or left out alike.
CborRead<PlateKey> read_plate_key(CborDecoder& decoder, const CborHead& head) {
  return deserialize_plate_key_cbor(decoder, head);
}

CborWrite write_treatment(CborEncoder& encoder, const TreatmentKey& treatment) {
  // The size must agree with the early return below: without a detail the map announces 1 entry
  // and ends after the condition, with one it announces 2.
  TARVIX_TRY(encoder.begin_map(treatment.detail ? 2 : 1));
  TARVIX_TRY(encoder.write_text("condition"));
  TARVIX_TRY(encoder.write_text(treatment.condition));
  if (!treatment.detail) return {};
  TARVIX_TRY(encoder.write_text("detail"));
  return encoder.write_text(*treatment.detail);
}

CborRead<TreatmentKey> read_treatment(CborDecoder& decoder, const CborHead& head) {
  TreatmentKey treatment;
  FieldSet fields(treatment_key_field_names);
  auto read = read_record(decoder, head, fields, [&](std::size_t field) -> CborRead<void> {
    // Position 0 of treatment_key_field_names is taken as the condition and the other position as
    // the detail, so the order of that table matters here. The detail starts out empty, which is
    // how a map holding just the condition reads back.
    if (field == 0) return read_into(decoder, read_text, treatment.condition);
    return read_into(decoder, read_optional_text, treatment.detail);
  });
  if (!read) return std::unexpected(read.error());
  TARVIX_TRY(fields.require(kTreatmentRequired));
  return treatment;
}

// Writes eight entries whatever the pair holds. The plates keep their roles as first and second,
// which share a type, so exchanging them here or in read_pair would go unnoticed by the compiler.
CborWrite write_pair(CborEncoder& encoder, const ScientificReplicatePair& pair) {
  TARVIX_TRY(encoder.begin_map(kPairFields.size()));
  TARVIX_TRY(encoder.write_text("treatment"));
  TARVIX_TRY(write_treatment(encoder, pair.treatment));
  TARVIX_TRY(encoder.write_text("source_plate"));
  TARVIX_TRY(encoder.write_text(pair.source_plate));
  TARVIX_TRY(encoder.write_text("batch"));
  TARVIX_TRY(encoder.write_text(pair.batch));
  TARVIX_TRY(encoder.write_text("first"));
  TARVIX_TRY(serialize_plate_key_cbor(encoder, pair.first));
  TARVIX_TRY(encoder.write_text("second"));
  TARVIX_TRY(serialize_plate_key_cbor(encoder, pair.second));
  TARVIX_TRY(encoder.write_text("valid_count"));
  TARVIX_TRY(encoder.write_unsigned(pair.valid_count));
  TARVIX_TRY(encoder.write_text("pearson_r"));
  // The key has gone out already and is part of the announced size, so something must be written
  // even when there is no correlation.
  TARVIX_TRY(write_optional_float(encoder, pair.pearson_r));
  TARVIX_TRY(encoder.write_text("p_value"));
  return write_optional_float(encoder, pair.p_value);
}

CborRead<ScientificReplicatePair> read_pair(CborDecoder& decoder, const CborHead& head) {
  ScientificReplicatePair pair;
  FieldSet fields(kPairFields);
  auto read = read_record(decoder, head, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, read_treatment, pair.treatment);
      case 1: return read_into(decoder, read_text, pair.source_plate);
      case 2: return read_into(decoder, read_text, pair.batch);
      case 3: return read_into(decoder, read_plate_key, pair.first);
      case 4: return read_into(decoder, read_plate_key, pair.second);
      case 5: return read_into(decoder, read_count, pair.valid_count);
      case 6: return read_into(decoder, read_optional_float, pair.pearson_r);
      default: return read_into(decoder, read_optional_float, pair.p_value);
    }
  });
  if (!read) return std::unexpected(read.error());
  TARVIX_TRY(fields.require(kPairRequired));
  return pair;
}

CborRead<ScientificReproducibility> read_value(CborDecoder& decoder, const CborHead& head) {
  ScientificReproducibility value;
  FieldSet fields(kValueFields);
  auto read = read_record(decoder, head, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: {
        value.pairs.clear();
        auto array = decoder.pull();
        if (!array) return std::unexpected(array.error());
        return read_array(decoder, *array, [&](const CborHead& item) -> CborRead<void> {
          // TARVIX_TRY either yields the pair or leaves the lambda with the error, so a pair is
          // appended only after its own required fields have been checked.
          value.pairs.push_back(TARVIX_TRY(read_pair(decoder, item)));
          return {};
        });
      }
      case 1: return read_into(decoder, read_optional_float, value.aggregate_r);
      default: return read_into(decoder, read_count, value.aggregate_weight);
    }
  });
  if (!read) return std::unexpected(read.error());
  TARVIX_TRY(fields.require(kValueRequired));
  return value;
}

}  // namespace

CborWrite serialize_scientific_reproducibility_cbor(CborEncoder& encoder, std::string_view key,
                                                    const ScientificReproducibility& value) {
  TARVIX_TRY(encoder.write_text(key));
  TARVIX_TRY(encoder.begin_map(kValueFields.size()));
  TARVIX_TRY(encoder.write_text("pairs"));
  // With no pairs this writes an empty array and not a missing entry, because the reader requires
  // "pairs".
  TARVIX_TRY(encoder.begin_array(value.pairs.size()));
  for (const ScientificReplicatePair& pair : value.pairs) TARVIX_TRY(write_pair(encoder, pair));
  TARVIX_TRY(encoder.write_text("aggregate_r"));
  TARVIX_TRY(write_optional_float(encoder, value.aggregate_r));
  TARVIX_TRY(encoder.write_text("aggregate_weight"));
  return encoder.write_unsigned(value.aggregate_weight);
}

CborRead<ScientificReproducibility> deserialize_scientific_reproducibility_cbor(CborDecoder& decoder) {
  // Supplies the head that read_value expects by taking the next item from the decoder.
  return read_next(decoder, read_value);
}

}  // namespace tarvix::core
