/*
 * Translates pooled reproducibility statistics and density grids to and from CBOR maps. When
 * writing, a map is announced with the size of its field table, so the entries that follow must
 * match that table in number; the density writer leaves its last entry to the statistics writer.
 * When reading, a FieldSet built from the same table turns a key into its position, a lambda
 * decodes the value into the matching member, and required positions are checked once the map has
 * been read. The first error ends either direction and goes back to the caller.
 */
#include "core/reproducibility/reproducibility_cbor.hpp"

#include <array>

#include "platform/cbor_record.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {
namespace {

using namespace platform::cbor_record;

// A name's position here is the field number that read_statistics switches on, so reordering or
// inserting a name means changing its cases and kStatisticsRequired too.
constexpr std::array<std::string_view, 7> kStatisticsFields = {
    "observation_count", "pearson_r", "p_value", "ci95_low", "ci95_high", "bootstrap_resamples", "seed"};
// The two counts and the seed must be present; positions 1 to 4, the correlation, its p value and
// the interval bounds, may be missing and then keep the record's initial values.
constexpr std::array<std::size_t, 3> kStatisticsRequired = {0, 5, 6};

constexpr std::array<std::string_view, 6> kDensityFields = {
    "branch", "bins", "counts", "maximum_pixel_count", "plotted_observation_count", "statistics"};
constexpr std::array<std::size_t, 6> kDensityRequired = {0, 1, 2, 3, 4, 5};
// Must stay the position of "counts" in kDensityFields: the reader's switch and the missing-field
// report both depend on it.
constexpr std::size_t kCountsField = 2;
constexpr std::size_t kStatisticsField = 5;

// Six entries are written here and the seventh, the seed, by the last call. The keys of the
// optional floats are written even when a value is absent, because the announced size is fixed.
CborWrite write_statistics_map(CborEncoder& encoder, const ReproducibilityStatistics& record) {
  TARVIX_TRY(encoder.begin_map(kStatisticsFields.size()));
  TARVIX_TRY(encoder.write_text("observation_count"));
  TARVIX_TRY(encoder.write_unsigned(record.observation_count));
  TARVIX_TRY(encoder.write_text("pearson_r"));
  TARVIX_TRY(write_optional_float(encoder, record.pearson_r));
  TARVIX_TRY(encoder.write_text("p_value"));
  TARVIX_TRY(write_optional_float(encoder, record.p_value));
  TARVIX_TRY(encoder.write_text("ci95_low"));
  TARVIX_TRY(write_optional_float(encoder, record.ci95_low));
  TARVIX_TRY(encoder.write_text("ci95_high"));
  TARVIX_TRY(write_optional_float(encoder, record.ci95_high));
  TARVIX_TRY(encoder.write_text("bootstrap_resamples"));
  TARVIX_TRY(encoder.write_unsigned(record.bootstrap_resamples));
  return serialize_seed_cbor_field(encoder, record.seed);
}

// Expects a head that is already pulled, which lets it serve both read_next for a record on its
// own and read_into for the statistics nested in a density.
CborRead<ReproducibilityStatistics> read_statistics(CborDecoder& decoder, const CborHead& head) {
  ReproducibilityStatistics record;
  FieldSet fields(kStatisticsFields);
  auto read = read_record(decoder, head, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, read_count, record.observation_count);
      case 1: return read_into(decoder, read_optional_float, record.pearson_r);
      case 2: return read_into(decoder, read_optional_float, record.p_value);
      case 3: return read_into(decoder, read_optional_float, record.ci95_low);
      case 4: return read_into(decoder, read_optional_float, record.ci95_high);
      case 5: return read_into(decoder, read_count, record.bootstrap_resamples);
      default: return read_into(decoder, read_count, record.seed);
    }
  });
  if (!read) return std::unexpected(read.error());
  // Fields may come in any order, so a missing one is known only after the whole map has been
  // read.
  if (auto complete = fields.require(kStatisticsRequired); !complete) return std::unexpected(complete.error());
  return record;
}

// Accepts a text item, tagged or not, and compares it with branch_name, the function the writer
// uses, so both directions share one spelling. The text "raw" matches neither branch and gives
// "unknown variant `raw`, expected `original` or `curated`". A further branch has to be added to
// both the loop and that message.
CborRead<Branch> read_branch(CborDecoder& decoder, const CborHead& pulled) {
  auto head = skip_tags(decoder, pulled);
  if (!head) return std::unexpected(head.error());
  if (head->kind != CborHead::Kind::text) return std::unexpected(platform::cbor_invalid_type(*head, "enum"));
  auto name = decoder.read_text(*head);
  if (!name) return std::unexpected(name.error());
  for (const Branch branch : {Branch::original, Branch::curated}) {
    if (*name == branch_name(branch)) return branch;
  }
  return std::unexpected(
      CborDecodeError::semantic("unknown variant `" + *name + "`, expected `original` or `curated`"));
}

}  // namespace

CborWrite serialize_seed_cbor_field(CborEncoder& encoder, std::uint64_t seed) {
  TARVIX_TRY(encoder.write_text("seed"));
  return encoder.write_unsigned(seed);
}

CborWrite serialize_reproducibility_statistics_cbor(CborEncoder& encoder, std::string_view key,
                                                    const ReproducibilityStatistics& record) {
  TARVIX_TRY(encoder.write_text(key));
  return write_statistics_map(encoder, record);
}

CborWrite serialize_reproducibility_density_cbor(CborEncoder& encoder, std::string_view key,
                                                 const ReproducibilityDensity& record) {
  TARVIX_TRY(encoder.write_text(key));
  TARVIX_TRY(encoder.begin_map(kDensityFields.size()));
  TARVIX_TRY(encoder.write_text("branch"));
  TARVIX_TRY(encoder.write_text(branch_name(record.branch)));
  TARVIX_TRY(encoder.write_text("bins"));
  TARVIX_TRY(encoder.write_unsigned(record.bins));
  TARVIX_TRY(encoder.write_text("counts"));
  // The length goes out before the items, so the loop must write exactly that many: a grid with
  // bins = 2 has 4 cells and announces 4.
  TARVIX_TRY(encoder.begin_array(record.counts.size()));
  for (const std::uint64_t count : record.counts) TARVIX_TRY(encoder.write_unsigned(count));
  TARVIX_TRY(encoder.write_text("maximum_pixel_count"));
  TARVIX_TRY(encoder.write_unsigned(record.maximum_pixel_count));
  TARVIX_TRY(encoder.write_text("plotted_observation_count"));
  TARVIX_TRY(encoder.write_unsigned(record.plotted_observation_count));
  // Writes both the key and the nested map, which completes the six entries announced above.
  return serialize_reproducibility_statistics_cbor(encoder, "statistics", record.statistics);
}

CborRead<ReproducibilityStatistics> deserialize_reproducibility_statistics_cbor(CborDecoder& decoder) {
  return read_next(decoder, read_statistics);
}

// Taking the name from the table keeps the message in step with the key the reader looks for.
CborDecodeError report_missing_density_counts_field() { return missing_field(kDensityFields[kCountsField]); }
CborDecodeError report_missing_density_statistics_field() { return missing_field(kDensityFields[kStatisticsField]); }

CborRead<ReproducibilityDensity> deserialize_reproducibility_density_cbor(CborDecoder& decoder) {
  ReproducibilityDensity record;
  FieldSet fields(kDensityFields);
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  auto read = read_record(decoder, *head, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, read_branch, record.branch);
      case 1: return read_into(decoder, read_count, record.bins);
      case kCountsField: {
        record.counts.clear();
        // The array head is pulled by hand because the items need their own callback; the other
        // cases leave pulling to read_into.
        auto array = decoder.pull();
        if (!array) return std::unexpected(array.error());
        return read_array(decoder, *array, [&](const CborHead& item) -> CborRead<void> {
          auto count = read_count(decoder, item);
          if (!count) return std::unexpected(count.error());
          record.counts.push_back(*count);
          return {};
        });
      }
      case 3: return read_into(decoder, read_count, record.maximum_pixel_count);
      case 4: return read_into(decoder, read_count, record.plotted_observation_count);
      default: return read_into(decoder, read_statistics, record.statistics);
    }
  });
  if (!read) return std::unexpected(read.error());
  if (auto complete = fields.require(kDensityRequired); !complete) return std::unexpected(complete.error());
  return record;
}

}  // namespace tarvix::core
