#include "core/native/result_file.hpp"

#include <array>
#include <cstdint>

#include "core/qc_records/qc_payload.hpp"
#include "core/qc_records/qc_payload_read.hpp"
#include "core/reproducibility/cbor_record.hpp"
#include "core/reproducibility/scientific_cbor.hpp"
#include "platform/codec_failure.hpp"
#include "platform/files.hpp"

namespace tarvix::core {
namespace {

using platform::CborDecoder;
using platform::CborEncoder;
using platform::CborRead;
using platform::CborWrite;
using namespace cbor_record;

constexpr std::array<std::uint8_t, 8> kMagicBytes = {'Z', 'U', 'Z', 'I', 'R', 'O', 'V', 0x01};

std::uint64_t little_endian_u64(const std::array<std::uint8_t, 8>& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// The kind text and the payload are two CBOR items decoded one after the other, each by a decoder of
// its own: offsets in messages count from the start of the item.
constexpr platform::CborLimits kResultLimits{.scratch_bytes = 4096, .nesting_budget = 256};

Result<void> check_kind(platform::ByteSource& source, std::string_view expected_kind) {
  CborDecoder decoder(source, kResultLimits);
  auto kind = platform::decode_cbor_text(decoder);
  if (!kind) return std::unexpected(platform::cbor_decode_error_to_serialization_error(std::move(kind.error())));
  if (*kind != expected_kind) {
    return std::unexpected(
        CoreError::serialization("expected " + std::string(expected_kind) + " result, found " + *kind));
  }
  return {};
}

Result<void> check_end(platform::ByteSource& source) {
  std::uint8_t byte = 0;
  const auto read = source.read_some(&byte, 1);
  if (!read) return std::unexpected(platform::io_error_to_serialization_error(read.error()));
  if (*read != 0) return std::unexpected(platform::trailing_result_data_error());
  return {};
}

template <typename T>
CborRead<void> store(CborRead<T> value, T& target) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

constexpr std::array<std::string_view, 4> kResultFields = {"before", "after", "scientific_before",
                                                           "scientific_after"};
constexpr std::array<std::size_t, 4> kResultRequired = {0, 1, 2, 3};

constexpr std::array<std::string_view, 5> kViewFields = {"revision", "axis_minimum", "axis_maximum", "original",
                                                         "curated"};
constexpr std::array<std::size_t, 5> kViewRequired = {0, 1, 2, 3, 4};

constexpr std::array<std::string_view, 2> kCachedFields = {"key", "value"};
constexpr std::array<std::size_t, 2> kCachedRequired = {0, 1};

CborRead<ReproducibilityDensityView> read_density_view(CborDecoder& decoder, const platform::CborHead& head) {
  ReproducibilityDensityView view;
  FieldSet fields(kViewFields);
  auto read = read_record(decoder, head, fields, [&](std::size_t field) -> CborRead<void> {
    switch (field) {
      case 0: return read_into(decoder, cbor_record::read_text, view.revision);
      case 1: return read_into(decoder, read_float, view.axis_minimum);
      case 2: return read_into(decoder, read_float, view.axis_maximum);
      case 3: return store(deserialize_reproducibility_density_cbor(decoder), view.original);
      default: return store(deserialize_reproducibility_density_cbor(decoder), view.curated);
    }
  });
  if (!read) return std::unexpected(read.error());
  if (auto complete = fields.require(kViewRequired); !complete) return std::unexpected(complete.error());
  return view;
}

}  // namespace

Result<void> read_result_source(platform::ByteSource& source, std::string_view expected_kind,
                                const ResultPayloadReader& read_payload) {
  std::array<std::uint8_t, 8> magic{};
  if (const auto error = platform::read_exact(source, magic.data(), magic.size())) {
    return std::unexpected(platform::io_error_to_serialization_error(error));
  }
  if (little_endian_u64(magic) != little_endian_u64(kMagicBytes)) {
    return std::unexpected(CoreError::serialization("unsupported Tarvix result format"));
  }
  TARVIX_TRY(check_kind(source, expected_kind));
  CborDecoder decoder(source, kResultLimits);
  if (auto payload = read_payload(decoder); !payload) {
    return std::unexpected(platform::cbor_decode_error_to_serialization_error(std::move(payload.error())));
  }
  return check_end(source);
}

Result<platform::BufferedFileReader> open_result_file(const std::filesystem::path& path) {
  auto file = platform::BufferedFileReader::open(path.native());
  if (!file) return std::unexpected(platform::io_error_to_serialization_error(file.error()));
  return std::move(*file);
}

Result<void> write_result_file(const std::filesystem::path& path, std::string_view kind, bool replace,
                               const ResultPayloadWriter& write_payload) {
  platform::AtomicWriteOptions options;
  options.existing = replace ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse;
  platform::AtomicFile file = TARVIX_TRY(platform::AtomicFile::create(path.native(), options));
  platform::BufferedFileWriter writer(file, platform::BufferedFileWriter::kTableBuffer);
  if (const auto error = writer.write(kMagicBytes)) {
    return std::unexpected(platform::io_error_to_serialization_error(error));
  }
  CborEncoder encoder(writer);
  CborWrite encoded = encoder.write_text(kind);
  if (encoded) encoded = write_payload(encoder);
  if (!encoded) return std::unexpected(platform::cbor_encode_error_to_serialization_error(std::move(encoded.error())));
  if (const auto error = writer.flush()) return std::unexpected(platform::io_error_to_serialization_error(error));
  return file.commit();
}

// ---- Payload records ----

CborRead<ReproducibilityResult> decode_reproducibility_result_payload(CborDecoder& decoder) {
  ReproducibilityResult result;
  FieldSet fields(kResultFields);
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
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
    if (field == 0) return read_into(decoder, cbor_record::read_text, cached.key);
    return read_into(decoder, read_density_view, cached.value);
  });
  if (!read) return std::unexpected(read.error());
  if (auto complete = fields.require(kCachedRequired); !complete) return std::unexpected(complete.error());
  return cached;
}

CborWrite encode_reproducibility_result_payload(CborEncoder& encoder, const ReproducibilityResult& result) {
  TARVIX_TRY(encoder.begin_map(kResultFields.size()));
  TARVIX_TRY(serialize_reproducibility_statistics_cbor(encoder, "before", result.before));
  TARVIX_TRY(serialize_reproducibility_statistics_cbor(encoder, "after", result.after));
  TARVIX_TRY(serialize_scientific_reproducibility_cbor(encoder, "scientific_before", result.scientific_before));
  return serialize_scientific_reproducibility_cbor(encoder, "scientific_after", result.scientific_after);
}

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
  TARVIX_TRY(encoder.write_float(view.axis_minimum));
  TARVIX_TRY(encoder.write_text("axis_maximum"));
  TARVIX_TRY(encoder.write_float(view.axis_maximum));
  TARVIX_TRY(serialize_reproducibility_density_cbor(encoder, "original", view.original));
  return serialize_reproducibility_density_cbor(encoder, "curated", view.curated);
}

// ---- The kinds' files ----

Result<void> write_qc_result_file(const std::filesystem::path& path, const QcComponentsResult& result, bool replace) {
  return write_result_file(path, kQcResultKind, replace,
                           [&](CborEncoder& encoder) { return serialize_qc_components_cbor(result, encoder); });
}

Result<QcComponentsResult> read_qc_result_file(const std::filesystem::path& path) {
  return read_result_file<QcComponentsResult>(path, kQcResultKind, decode_qc_result_payload);
}

Result<void> write_reproducibility_result_file(const std::filesystem::path& path, const ReproducibilityResult& result,
                                               bool replace) {
  return write_result_file(path, kReproducibilityResultKind, replace, [&](CborEncoder& encoder) {
    return encode_reproducibility_result_payload(encoder, result);
  });
}

Result<ReproducibilityResult> read_reproducibility_result_file(const std::filesystem::path& path) {
  return read_result_file<ReproducibilityResult>(path, kReproducibilityResultKind,
                                                 decode_reproducibility_result_payload);
}

Result<void> write_reproducibility_density_result(const std::filesystem::path& path, std::string_view kind,
                                                  const CachedViewValue& value) {
  return write_result_file(path, kind, true, [&](CborEncoder& encoder) {
    return encode_reproducibility_density_payload(encoder, value);
  });
}

Result<CachedViewValue> read_reproducibility_density_result(const std::filesystem::path& path) {
  return read_result_file<CachedViewValue>(path, kReproducibilityDensityResultKind,
                                           decode_reproducibility_density_payload);
}

}  // namespace tarvix::core
