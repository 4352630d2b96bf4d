// The outputs of the flat commands. Every file goes through the flat output write: an existing target
// is refused with "output exists" unless forced, missing folders are created, the document goes into a
// temporary file beside the target through an 8192-byte buffer, is flushed to disk and renamed onto
// the target (without force, a rename that never replaces a file that appeared meanwhile). Any failure
// leaves the target as it was and no temporary file behind.
// Thread-safety: stateless functions; each call owns its file.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/stored_dataset/provenance.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/buffered_file.hpp"
#include "platform/core_error.hpp"
#include "platform/files.hpp"
#include "platform/json_value.hpp"
#include "platform/json_writer.hpp"

namespace tarvix::cli {

// A compact JSON document in the flat number layout, on its way into the output file.
class FlatJsonStream {
 public:
  explicit FlatJsonStream(platform::BufferedFileWriter& out);
  platform::JsonWriter& json() { return writer_; }
  // Hands what the writer holds to the file's buffer: call between the parts of a long document so it
  // is never held whole in memory.
  Result<void> spill();
  // Hands compact JSON text made elsewhere (parts of a document turned into text apart) to the file,
  // after what the writer holds.
  Result<void> write_text(std::string_view text);

 private:
  Result<void> write_out(std::string_view text);

  platform::JsonWriter writer_;
  platform::BufferedFileWriter& out_;
};

// Runs `body` to write one complete document and commits it as `target`.
Result<void> write_flat_json_file(const std::filesystem::path& target, bool force,
                                  const std::function<Result<void>(FlatJsonStream&)>& body);
// The same document written and flushed to a temporary file beside `target`, not yet committed: it
// stays out of place until the caller commits it, and is removed if dropped uncommitted.
Result<platform::AtomicFile> prepare_flat_json_file(const std::filesystem::path& target, bool force,
                                                    const std::function<Result<void>(FlatJsonStream&)>& body);

// The value compact, its keys in byte order at every depth.
Result<void> write_json_value_file(const std::filesystem::path& target, const platform::JsonValue& value, bool force);

// The normalized stored dataset (this program's version, the profile of its normalization settings) as
// a native dataset cache. Takes the dataset over, so a caller done with it spares a copy of the screen.
Result<void> write_normalized_dataset_cache(const std::filesystem::path& target, core::NormalizedDataset dataset,
                                            core::ArtifactProvenance provenance, bool force);

}  // namespace tarvix::cli
