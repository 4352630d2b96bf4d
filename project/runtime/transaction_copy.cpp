/*
 * Streams a descriptor's content into a sink one buffer at a time, and flushes folders, turning a
 * failed flush into an error that names the folder.
 */
#include "project/runtime/transaction_copy.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/descriptor_io.hpp"
#include "platform/folder_tree.hpp"
#include "project/runtime/message_path.hpp"

namespace tarvix::project::transaction_parts {

namespace {

// 65,536 bytes, held on the stack during each copy_content call.
constexpr std::size_t kCopyChunk = 1 << 16;

}  // namespace

// Copies everything from `source` to the sink; reads and writes interrupted by the system repeat.
std::error_code copy_content(int source, platform::ByteSink& sink) {
  std::array<std::uint8_t, kCopyChunk> chunk{};
  platform::DescriptorSource input(source);
  std::error_code write_error;
  // A failed write returns false to end the loop; its error is kept in write_error and returned
  // when reading reported none.
  const auto read_error = platform::read_in_chunks(input, chunk, [&](std::span<const std::uint8_t> piece) {
    write_error = sink.write(piece);
    return !write_error;
  });
  return read_error ? read_error : write_error;
}

Result<void> sync_or_fail(const platform::Location& folder) {
  if (const auto error = platform::sync_folder(folder))
    return std::unexpected(CoreError::io(shown_in_message(folder), error));
  return {};
}

}  // namespace tarvix::project::transaction_parts
