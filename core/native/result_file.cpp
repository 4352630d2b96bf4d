/*
 * Frames one typed record per file and undoes that framing again. Reading runs in a fixed order
 * over a single byte source, where each step starts at the byte the previous one stopped at:
 * magic, kind, the caller's payload callback, then a probe for the end. The hashing read sends the
 * same sequence through a wrapper source, so decoding and digest share one pass. Writing mirrors
 * the order into a buffered atomic file, which is committed only after each step has succeeded.
 */
#include "core/native/result_file.hpp"

#include <array>
#include <cstdint>

#include "platform/buffered_file.hpp"
#include "platform/codec_failure.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"

namespace tarvix::core {
namespace {

using platform::CborDecoder;
using platform::CborEncoder;
using platform::CborWrite;

constexpr std::array<std::uint8_t, 8> kMagicBytes = {'Z', 'U', 'Z', 'I', 'R', 'O', 'V', 0x01};

// Byte 0 lands in the lowest bits whatever the host's byte order: for the magic, 'Z' (0x5A) fills
// bits 0 to 7 and the closing 0x01 fills bits 56 to 63. Each byte is widened before the shift,
// because shifting a promoted int by 32 or more would be undefined.
std::uint64_t little_endian_u64(const std::array<std::uint8_t, 8>& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// The kind text and the payload are two CBOR items decoded one after the other, each by a decoder of
// its own: offsets in messages count from the start of the item.
constexpr platform::CborLimits kResultLimits{.scratch_bytes = 4096, .nesting_budget = 256};

// Consumes the kind item and leaves the source at the payload, so it must run after the magic and
// before any payload decoder is made.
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

// Asking for a single byte is enough: a count of zero means the end of input, and one byte read
// proves that something follows the payload.
Result<void> check_end(platform::ByteSource& source) {
  std::uint8_t byte = 0;
  const auto read = source.read_some(&byte, 1);
  if (!read) return std::unexpected(platform::io_error_to_serialization_error(read.error()));
  if (*read != 0) return std::unexpected(platform::trailing_result_data_error());
  return {};
}

// Hands on what the file gives, feeding every byte read to a hasher.
class HashingSource final : public platform::ByteSource {
 public:
  explicit HashingSource(platform::ByteSource& source) : source_(source) {}

  std::expected<std::size_t, std::error_code> read_some(std::uint8_t* data, std::size_t size) override {
    auto read = source_.read_some(data, size);
    if (read) {
      // Only the `*read` bytes delivered are hashed, since a read may return fewer than `size`; a
      // failed read changes neither the hash nor the count.
      hasher_.update(std::string_view(reinterpret_cast<const char*>(data), *read));
      count_ += *read;
    }
    return read;
  }
  std::uint64_t count() const { return count_; }
  std::string finish() { return platform::to_hex(hasher_.finish()); }

 private:
  // Borrowed, so the wrapped source must outlive this object.
  platform::ByteSource& source_;
  platform::Sha256Hasher hasher_;
  std::uint64_t count_ = 0;
};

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

// Succeeds on magic and kind alone, so a file named here can still fail a full read because of its
// payload or trailing bytes.
Result<std::string> read_result_file_kind(const platform::Location& path) {
  platform::BufferedFileReader file = TARVIX_TRY(open_result_file(path));
  std::array<std::uint8_t, 8> magic{};
  if (const auto error = platform::read_exact(file, magic.data(), magic.size()))
    return std::unexpected(platform::io_error_to_serialization_error(error));
  if (little_endian_u64(magic) != little_endian_u64(kMagicBytes))
    return std::unexpected(CoreError::serialization("unsupported Tarvix result format"));
  CborDecoder decoder(file, kResultLimits);
  auto kind = platform::decode_cbor_text(decoder);
  if (!kind) return std::unexpected(platform::cbor_decode_error_to_serialization_error(std::move(kind.error())));
  return *std::move(kind);
}

Result<ResultFileDigest> read_hashed_result_source(const platform::Location& path, std::string_view expected_kind,
                                                   const ResultPayloadReader& read_payload) {
  auto opened = platform::InputFile::open(path);
  if (!opened) return std::unexpected(platform::io_error_to_serialization_error(opened.error()));
  // Taken before the file is moved into the buffered reader, as `opened` must not be relied on
  // afterwards.
  const platform::OpenedFileStamp stamp = opened->stamp();
  platform::BufferedFileReader file = platform::BufferedFileReader::over(std::move(*opened));
  // The hasher sits above the buffer, so it counts bytes handed to the decoders, not bytes fetched
  // ahead. A file stamped at 500 bytes that yields a complete result in 480 is therefore caught
  // below.
  HashingSource hashing(file);
  TARVIX_TRY(read_result_source(hashing, expected_kind, read_payload));
  // The end was read, so every byte was hashed; a length unlike the stamp's means the file changed.
  if (hashing.count() != stamp.size)
    return std::unexpected(
        CoreError::io(path.shown_string(), platform::make_error_code(platform::IoFailure::changed_size)));
  return ResultFileDigest{hashing.finish(), stamp};
}

Result<platform::BufferedFileReader> open_result_file(const platform::Location& path) {
  auto file = platform::BufferedFileReader::open(path);
  if (!file) return std::unexpected(platform::io_error_to_serialization_error(file.error()));
  return std::move(*file);
}

Result<void> write_result_file(const platform::Location& path, std::string_view kind, bool replace,
                               const ResultPayloadWriter& write_payload) {
  platform::AtomicWriteOptions options;
  options.existing = replace ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse;
  platform::AtomicFile file = TARVIX_TRY(platform::AtomicFile::create(path, options));
  platform::BufferedFileWriter writer(file, platform::BufferedFileWriter::kTableBuffer);
  const auto failed = [&](CoreError error) { return std::unexpected(platform::naming_failed_write(std::move(error), file)); };
  if (const auto error = writer.write(kMagicBytes)) return failed(platform::io_error_to_serialization_error(error));
  CborEncoder encoder(writer);
  // The payload callback runs only if the kind was encoded, and one check below covers a failure
  // of either.
  CborWrite encoded = encoder.write_text(kind);
  if (encoded) encoded = write_payload(encoder);
  if (!encoded) return failed(platform::cbor_encode_error_to_serialization_error(std::move(encoded.error())));
  // The buffer must be emptied into the file before the commit, or the tail of the payload would
  // be missing from the committed file.
  if (const auto error = writer.flush()) return failed(platform::io_error_to_serialization_error(error));
  return file.commit();
}

}  // namespace tarvix::core
