// The kind-tagged result file ".tarvixb": the eight-byte magic "ZUZIROV" 0x01, the kind as one CBOR
// text, then the payload as one CBOR item, and nothing after it. A reader names the kind it expects and
// refuses another before it decodes any payload. Every failure of reading is a serialization error with
// the codec's text (an unopenable file included: the path is not added). Writers go through the atomic
// write and refuse an existing target unless told to replace it.
// The framing knows no kind: each kind's records and files live with the records they carry.
// Thread-safety: stateless functions; each call owns its file, decoder and encoder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/buffered_file.hpp"
#include "platform/cbor.hpp"
#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/io_stream.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

// Reads the payload from a decoder standing at it; a failure is the decoder's.
using ResultPayloadReader = std::function<platform::CborRead<void>(platform::CborDecoder&)>;
// Writes the payload (one CBOR map) into the encoder.
using ResultPayloadWriter = std::function<platform::CborWrite(platform::CborEncoder&)>;

// The whole framing over a source: magic, kind, payload through `read_payload`, end of input.
Result<void> read_result_source(platform::ByteSource& source, std::string_view expected_kind,
                                const ResultPayloadReader& read_payload);
// Opens a result file behind an 8192-byte buffer; failing to open it is a serialization error with the
// I/O text.
Result<platform::BufferedFileReader> open_result_file(const platform::Location& path);

// The kind a result file names after its magic, its payload left unread; the framing's failures.
Result<std::string> read_result_file_kind(const platform::Location& path);

// What a hashing read saw of the file: the SHA-256 (64 lower-case hexadecimal digits) of every byte it
// decoded, and the stamp of the descriptor they came through.
struct ResultFileDigest {
  std::string file_hash;
  platform::OpenedFileStamp opened;
};
// read_result_source over the file, hashing the bytes as they are read, so the digest is of the very
// bytes decoded. A file whose length differs from its length when opened fails with CoreError::Io
// ("changed size") at the path.
Result<ResultFileDigest> read_hashed_result_source(const platform::Location& path, std::string_view expected_kind,
                                                   const ResultPayloadReader& read_payload);

template <typename T>
using ResultPayloadDecoder = std::function<platform::CborRead<T>(platform::CborDecoder&)>;

template <typename T>
Result<T> read_result(platform::ByteSource& source, std::string_view expected_kind,
                      const ResultPayloadDecoder<T>& decode_payload) {
  std::optional<T> record;
  TARVIX_TRY(read_result_source(source, expected_kind, [&](platform::CborDecoder& decoder) -> platform::CborRead<void> {
    auto decoded = decode_payload(decoder);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    record = std::move(*decoded);
    return {};
  }));
  return *std::move(record);
}

template <typename T>
Result<T> read_result_file(const platform::Location& path, std::string_view expected_kind,
                           const ResultPayloadDecoder<T>& decode_payload) {
  platform::BufferedFileReader file = TARVIX_TRY(open_result_file(path));
  return read_result<T>(file, expected_kind, decode_payload);
}

template <typename T>
struct HashedResult {
  T record;
  ResultFileDigest digest;
};

// read_result_file with the digest of the bytes decoded, as read_hashed_result_source gives it.
template <typename T>
Result<HashedResult<T>> read_hashed_result_file(const platform::Location& path, std::string_view expected_kind,
                                                const ResultPayloadDecoder<T>& decode_payload) {
  std::optional<T> record;
  ResultFileDigest digest = TARVIX_TRY(
      read_hashed_result_source(path, expected_kind, [&](platform::CborDecoder& decoder) -> platform::CborRead<void> {
        auto decoded = decode_payload(decoder);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        record = std::move(*decoded);
        return {};
      }));
  return HashedResult<T>{*std::move(record), std::move(digest)};
}

// Writes magic, kind and payload to `path` through an 8192-byte buffer and the atomic write. Without
// `replace` an existing target fails with "output exists". An encoding or buffer failure is a
// serialization error, a failed flush to disk or rename CoreError::Io at the target; the temporary
// file is gone after every failure.
Result<void> write_result_file(const platform::Location& path, std::string_view kind, bool replace,
                               const ResultPayloadWriter& write_payload);

}  // namespace tarvix::core
