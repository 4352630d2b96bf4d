// The inputs of the flat commands: the check of an output path against the command's format flag,
// and the loaders of dataset artifacts and settings files. The path's extension alone (ASCII letters
// compared without regard to case) chooses the reader: "tarvix" a native dataset cache, anything else
// the tagged stored-dataset JSON; settings are TOML for "toml" and JSON otherwise. A dataset of the
// wrong stage is refused with a message that names the artifact to use. Each dataset file is read once:
// the hash returned with it is the SHA-256 of the very bytes that were decoded.
// Thread-safety: stateless; every call owns its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/domain/stored_dataset.hpp"
#include "core/settings/analysis_profile.hpp"
#include "core/settings/normalization_settings.hpp"
#include "core/settings/score_settings.hpp"
#include "platform/core_error.hpp"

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

Result<ImportedInput> load_imported_dataset_input(const std::filesystem::path& path);
Result<NormalizedInput> load_normalized_dataset_input(const std::filesystem::path& path);
// A tagged stored-dataset JSON file of either stage; only whitespace may follow the document.
Result<core::StoredDataset> load_stored_dataset_json_file(const std::filesystem::path& path);

Result<core::SScoreConfig> load_replicate_settings_file(const std::filesystem::path& path);
Result<core::NormalizationConfig> load_normalization_settings_file(const std::filesystem::path& path);

}  // namespace tarvix::cli
