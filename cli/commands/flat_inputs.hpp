// The inputs of the flat commands: the check of an output path against the command's format flag,
// and the loaders of dataset artifacts and settings files. The path's extension alone (ASCII letters
// compared without regard to case) chooses the reader: "tarvix" a native dataset cache, anything else
// the tagged stored-dataset JSON; settings are TOML for "toml" and JSON otherwise; a QC result is a
// "tarvixb" result file of kind "qc" or any JSON document. A dataset of the wrong stage is refused with
// a message that names the artifact to use. Each dataset file is read once: the hash returned with it is
// the SHA-256 of the very bytes that were decoded.
// Thread-safety: stateless; every call owns its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/output/status_lines.hpp"
#include "core/ingest/plate_import.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/settings/analysis_profile.hpp"
#include "core/settings/normalization_settings.hpp"
#include "core/settings/score_settings.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/archive.hpp"
#include "platform/core_error.hpp"
#include "platform/json_value.hpp"

namespace tarvix::cli {

// What a read that fails after the file was opened becomes: an I/O error naming the path, or, for a
// document parsed as it is read, a serialization error with the I/O text.
enum class BrokenRead : std::uint8_t { io_error, serialization_error };

// The whole file; failing to open it is an I/O error naming the path.
Result<std::string> read_flat_input_file(const std::filesystem::path& path, BrokenRead broken_read);

bool has_native_dataset_extension(const std::filesystem::path& path);
bool has_native_result_extension(const std::filesystem::path& path);

// With `export_json` the extension must be "json", otherwise `native_extension` ("tarvix", "csv").
Result<void> check_flat_output_extension(const std::filesystem::path& output, bool export_json,
                                         std::string_view native_extension);

struct ImportedInput {
  core::ImportedDataset dataset;
  core::AnalysisProfile profile;  // as the artifact records it
  std::string file_sha256;        // of the bytes decoded
};

struct NormalizedInput {
  core::NormalizedDataset dataset;
  std::string file_sha256;  // of the bytes decoded
};

// The SHA-256 of the bytes a dataset was decoded from. A cache's is taken on a thread of its own while
// the cache is read and may still be under way when the dataset is ready: take() waits for it. The
// cache's bytes are held until then.
class SourceHash {
 public:
  explicit SourceHash(std::string ready) : ready_(std::move(ready)) {}
  explicit SourceHash(core::HashedCacheFile cache) : cache_(std::move(cache)) {}
  // 64 lower-case hexadecimal digits. Call once.
  std::string take();

 private:
  std::string ready_;
  std::optional<core::HashedCacheFile> cache_;
};

// A normalized dataset whose source hash may still be being taken, for a command with work to do
// before it needs the hash.
struct NormalizedInputHashing {
  core::NormalizedDataset dataset;
  SourceHash file_sha256;
};

Result<ImportedInput> load_imported_dataset_input(const std::filesystem::path& path);
Result<NormalizedInput> load_normalized_dataset_input(const std::filesystem::path& path);
// `start` as for read_hashed_cache_file: after_read for a caller that takes the hash late.
Result<NormalizedInputHashing> load_normalized_dataset_input_hashing(const std::filesystem::path& path,
                                                                     core::HashingStart start);
// A tagged stored-dataset JSON file of either stage; only whitespace may follow the document.
Result<core::StoredDataset> load_stored_dataset_json_file(const std::filesystem::path& path);

// A dataset artifact of either stage read whole but not decoded yet, for a caller that must hash its
// inputs before it decodes them: the bytes in the form the artifact's reader needs, and their hash.
struct DatasetArtifactBytes {
  std::variant<platform::AlignedBuffer, std::string> bytes;  // a native cache, or JSON text
  std::string file_sha256;
};
// Failing to open or read the file is an I/O error naming the path.
Result<DatasetArtifactBytes> read_dataset_artifact_bytes(const std::filesystem::path& path);
Result<core::StoredDataset> decode_dataset_artifact(const DatasetArtifactBytes& artifact);

// A JSON document of any shape; only whitespace may follow it. An unopenable file is an I/O error
// naming the path; reading and parsing failures are serialization errors.
Result<platform::JsonValue> load_json_value_file(const std::filesystem::path& path);
Result<platform::JsonValue> parse_json_value_text(std::string_view text);
// The payload of a result file of kind "qc" as a JSON value: maps with text keys become objects, non-
// finite floats null; byte strings, other keys and integers beyond 64 bits fail, as does nesting past
// 256 levels. Every failure, an unopenable file included, is a serialization error without the path.
Result<platform::JsonValue> load_qc_result_value_file(const std::filesystem::path& path);
// The same from the file's bytes already read.
Result<platform::JsonValue> decode_qc_result_value(std::string_view bytes);
// The value of the last member named `key` (a repeated key keeps its last value), or null when `value`
// is not an object or lacks it.
const platform::JsonValue* find_json_member(const platform::JsonValue& value, std::string_view key);

Result<core::SScoreConfig> load_replicate_settings_file(const std::filesystem::path& path);
Result<core::NormalizationConfig> load_normalization_settings_file(const std::filesystem::path& path);
// The normalization settings of a run: without a file the defaults under `reference`; a file wins as
// it is, with the warning line of `mismatch` when its profile differs from `reference`.
Result<core::NormalizationConfig> settle_normalization_settings(const std::optional<std::filesystem::path>& config,
                                                                core::AnalysisProfile reference,
                                                                ProfileMismatch mismatch);

// The plate import of `import` and `pipeline`. An error that concerns one plate file is preceded on
// standard error by the line that names the file and what was found in it.
Result<core::PlateImportResult> import_flat_plates(std::span<const core::ManifestRecord> records,
                                                   const core::RoroConfig& config, std::optional<std::uint64_t> threads,
                                                   core::PlateFileHashing hashing);

}  // namespace tarvix::cli
