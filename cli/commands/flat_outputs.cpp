/*
 * Puts JSON documents and native dataset caches on disk for the flat commands. A callback fills
 * the stream's JSON writer, whose text is spilled through a buffered writer into a temporary file.
 * That file is then either committed at once or handed to the caller flushed and uncommitted.
 * Dataset caches skip this stream and go to the core cache writer.
 */
#include "cli/commands/flat_outputs.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "cli/output/error_conversion.hpp"
#include "cli/output/flat_json.hpp"
#include "core/native/dataset_cache.hpp"

namespace tarvix::cli {

FlatJsonStream::FlatJsonStream(platform::BufferedFileWriter& out) : writer_(flat_json_writer()), out_(out) {}

// May be called while arrays and objects are still open, as write_streamed_array does after each
// record: the writer gives up its text so far and the document continues.
Result<void> FlatJsonStream::spill() { return write_out(writer_.take_output()); }

Result<void> FlatJsonStream::write_text(std::string_view text) {
  // The writer's text comes earlier in the document, so it must go out before `text`; the other
  // order would scramble the JSON.
  TARVIX_TRY(spill());
  return write_out(text);
}

Result<void> FlatJsonStream::write_out(std::string_view text) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (const auto error = out_.write(bytes)) return std::unexpected(convert_io_error_to_serialization_error(error));
  return {};
}

namespace {

// The document in the temporary file, not yet flushed to disk.
Result<platform::AtomicFile> write_flat_json_temporary(const std::filesystem::path& target, bool force,
                                                       const std::function<Result<void>(FlatJsonStream&)>& body) {
  const auto existing = force ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse;
  // An uncommitted file removes itself when it goes out of scope.
  auto file = TARVIX_TRY(platform::AtomicFile::create(platform::Location::outside(target), platform::AtomicWriteOptions{existing, true}));
  {
    platform::BufferedFileWriter out(file, platform::BufferedFileWriter::kTableBuffer);
    FlatJsonStream stream(out);
    TARVIX_TRY(body(stream));
    // Two stages are emptied in this order: spill moves the writer's last text into the buffer,
    // flush moves the buffer into the file. Flushing first would leave the tail of the document
    // behind.
    TARVIX_TRY(stream.spill());
    if (const auto error = out.flush()) return std::unexpected(file.fail(error));
  }
  return file;
}

}  // namespace

Result<void> write_flat_json_file(const std::filesystem::path& target, bool force,
                                  const std::function<Result<void>(FlatJsonStream&)>& body) {
  platform::AtomicFile file = TARVIX_TRY(write_flat_json_temporary(target, force, body));
  return file.commit();
}

Result<platform::AtomicFile> prepare_flat_json_file(const std::filesystem::path& target, bool force,
                                                    const std::function<Result<void>(FlatJsonStream&)>& body) {
  platform::AtomicFile file = TARVIX_TRY(write_flat_json_temporary(target, force, body));
  // Flushing here lets a disk error surface while the caller can still decide not to commit.
  if (const auto error = file.flush()) return std::unexpected(file.fail(error));
  return file;
}

Result<void> write_json_value_file(const std::filesystem::path& target, const platform::JsonValue& value, bool force) {
  return write_flat_json_file(target, force, [&](FlatJsonStream& stream) -> Result<void> {
    stream.json().value(value, platform::JsonKeyOrder::sorted);
    return {};
  });
}

Result<void> write_normalized_dataset_cache(const std::filesystem::path& target, core::NormalizedDataset dataset,
                                            core::ArtifactProvenance provenance, bool force) {
  const core::StoredDataset stored = core::build_normalized_stored_dataset(std::move(dataset), std::move(provenance));
  return core::write_dataset_cache(platform::Location::outside(target), stored, force);
}

}  // namespace tarvix::cli
