/*
 * Gives the program's own I/O failures an error category, so that they travel as std::error_code
 * beside operating-system errors, and renders either kind as diagnostic text. The reading helpers
 * loop over ByteSource::read_some, which may give fewer bytes than asked for and gives 0 at the
 * end; read_exact turns an early end into a failure, while read_in_chunks takes it as success.
 * append_chunks is built on read_in_chunks, and the memory sink and source let the same code run
 * without files.
 */
#include "platform/io_stream.hpp"

#include <algorithm>
#include <cstring>

#include "platform/debug_text.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform {
namespace {

class IoFailureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tarvix-io"; }

  std::string message(int code) const override {
    switch (static_cast<IoFailure>(code)) {
      case IoFailure::output_exists: return "output exists";
      case IoFailure::output_exists_use_force: return "output exists; use --force";
      case IoFailure::too_many_temporary_files: return "too many temporary files exist";
      case IoFailure::write_zero: return "failed to write whole buffer";
      case IoFailure::unexpected_eof: return "failed to fill whole buffer";
      case IoFailure::changed_size: return "cache changed size while reading";
      case IoFailure::not_regular_file: return "not a regular file";
      case IoFailure::traversal_failed: return "directory traversal failed";
      case IoFailure::leads_outside_project: return "path leads outside the project root";
      case IoFailure::replaced_since_entered: return "file was replaced after it was taken as an input";
      case IoFailure::output_is_folder:
        return "output is a folder, which an export never replaces: name a file to write, in it or elsewhere";
    }
    return "unknown I/O failure";
  }

  // Comparing a std::error_code with a std::errc goes through this mapping, so the three failures
  // about existing files all equal file_exists. A code outside the enum keeps its number in this
  // category, as the base class would have it.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<IoFailure>(code)) {
      case IoFailure::output_exists:
      case IoFailure::output_exists_use_force:
      case IoFailure::too_many_temporary_files: return std::errc::file_exists;
      case IoFailure::write_zero: return std::errc::io_error;
      case IoFailure::unexpected_eof:
      case IoFailure::changed_size: return std::errc::io_error;
      case IoFailure::not_regular_file: return std::errc::invalid_argument;
      case IoFailure::traversal_failed: return std::errc::too_many_symbolic_link_levels;
      case IoFailure::leads_outside_project: return std::errc::cross_device_link;
      case IoFailure::replaced_since_entered: return std::errc::io_error;
      case IoFailure::output_is_folder: return std::errc::is_a_directory;
    }
    return std::error_condition(code, *this);
  }
};

std::string_view io_failure_kind_name(IoFailure failure) {
  switch (failure) {
    case IoFailure::output_exists:
    case IoFailure::output_exists_use_force:
    case IoFailure::too_many_temporary_files: return "AlreadyExists";
    case IoFailure::write_zero: return "WriteZero";
    case IoFailure::unexpected_eof: return "UnexpectedEof";
    case IoFailure::changed_size:
    case IoFailure::not_regular_file:
    case IoFailure::traversal_failed:
    case IoFailure::leads_outside_project:
    case IoFailure::replaced_since_entered:
    case IoFailure::output_is_folder: return "Other";
  }
  return "Other";
}

}  // namespace

// Categories compare by address, so this single static instance is what lets io_error_diagnostic
// recognise the program's own codes.
const std::error_category& io_failure_category() {
  static const IoFailureCategory category;
  return category;
}

// Found by argument-dependent lookup when an IoFailure converts to std::error_code, which is how
// the readers below can return an enumerator directly.
std::error_code make_error_code(IoFailure failure) {
  return std::error_code(static_cast<int>(failure), io_failure_category());
}

std::string io_error_diagnostic(std::error_code error) {
  const std::string message = debug_quote(to_lossy_utf8(error.message()));
  if (error.category() == io_failure_category()) {
    const auto kind = io_failure_kind_name(static_cast<IoFailure>(error.value()));
    return "Error { kind: " + std::string(kind) + ", message: " + message + " }";
  }
  return "Os { code: " + std::to_string(error.value()) + ", message: " + message + " }";
}

// Short reads add up: for 10 bytes a source may give 4 and then 6. A size of 0 succeeds without
// touching the source, and after a failure the bytes already read stay in `data`.
std::error_code read_exact(ByteSource& source, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    auto got = source.read_some(data, size);
    if (!got) return got.error();
    if (*got == 0) return IoFailure::unexpected_eof;
    data += *got;
    size -= *got;
  }
  return {};
}

std::error_code read_in_chunks(ByteSource& source, std::span<std::uint8_t> buffer, const ChunkConsumer& consume,
                               std::uint64_t limit) {
  for (std::uint64_t read = 0; read < limit;) {
    // The minimum is taken in 64 bits, so kReadToEnd is not cut down where std::size_t is
    // narrower. With a buffer of 4096 and a limit of 10000 the requests are 4096, 4096 and 1808
    // when each one is filled.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - read));
    const auto got = source.read_some(buffer.data(), wanted);
    if (!got) return got.error();
    if (*got == 0) return {};
    read += *got;
    if (!consume(buffer.first(*got))) return {};
  }
  return {};
}

std::error_code append_chunks(ByteSource& source, std::span<std::uint8_t> buffer, std::string& text,
                              std::uint64_t limit) {
  const auto append = [&](std::span<const std::uint8_t> piece) {
    text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  return read_in_chunks(source, buffer, append, limit);
}

std::error_code MemorySink::write(std::span<const std::uint8_t> bytes) {
  this->bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

std::expected<std::size_t, std::error_code> MemorySource::read_some(std::uint8_t* data, std::size_t size) {
  const std::size_t count = std::min(size, remaining());
  // The guard keeps std::memcpy from a null pointer, which an empty span may hold and which is
  // undefined even for 0 bytes.
  if (count > 0) std::memcpy(data, bytes_.data() + position_, count);
  position_ += count;
  return count;
}

}  // namespace tarvix::platform
