#include "cli/commands/flat_inputs.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include "cli/error_conversion.hpp"
#include "core/domain/stored_dataset_json.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/settings/settings_file.hpp"
#include "platform/files.hpp"
#include "platform/io_stream.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"

namespace tarvix::cli {

namespace {

// A stored dataset with the hash of the bytes it was decoded from.
struct LoadedArtifact {
  core::StoredDataset stored;
  std::string file_sha256;
};

Result<LoadedArtifact> load_stored_json_with_hash(const std::filesystem::path& path) {
  const std::string bytes = TARVIX_TRY(read_flat_input_file(path, BrokenRead::io_error));
  platform::MemorySource source(bytes);
  core::StoredDataset stored = TARVIX_TRY(core::read_stored_dataset_json(source));
  return LoadedArtifact{std::move(stored), platform::sha256_hex(bytes)};
}

Result<LoadedArtifact> load_native_cache_with_hash(const std::filesystem::path& path) {
  const platform::AlignedBuffer file = TARVIX_TRY(core::read_cache_file_aligned(path.native(), core::AnalysisContext{}));
  const auto bytes = file.bytes();
  core::StoredDataset stored = TARVIX_TRY(core::decode_dataset_cache_bytes(bytes));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return LoadedArtifact{std::move(stored), platform::sha256_hex(text)};
}

}  // namespace

Result<std::string> read_flat_input_file(const std::filesystem::path& path, BrokenRead broken_read) {
  auto file = platform::BufferedFileReader::open(path.native());
  if (!file) return std::unexpected(CoreError::io(path.native(), file.error()));
  std::string bytes;
  std::array<std::uint8_t, 65536> chunk{};
  while (true) {
    const auto count = file->read_some(chunk.data(), chunk.size());
    if (!count) {
      if (broken_read == BrokenRead::serialization_error)
        return std::unexpected(convert_io_error_to_serialization_error(count.error()));
      return std::unexpected(CoreError::io(path.native(), count.error()));
    }
    if (*count == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(chunk.data()), *count);
  }
}

bool has_native_dataset_extension(const std::filesystem::path& path) {
  return platform::has_extension_ignoring_case(path.native(), "tarvix");
}

bool has_native_result_extension(const std::filesystem::path& path) {
  return platform::has_extension_ignoring_case(path.native(), "tarvixb");
}

Result<void> check_flat_output_extension(const std::filesystem::path& output, bool export_json,
                                         std::string_view native_extension) {
  if (export_json) {
    if (platform::has_extension_ignoring_case(output.native(), "json")) return {};
    return std::unexpected(CoreError::invalid_configuration("--export-json requires a .json output path"));
  }
  if (platform::has_extension_ignoring_case(output.native(), native_extension)) return {};
  return std::unexpected(CoreError::invalid_configuration(
      "output must use ." + std::string(native_extension) +
      "; slow JSON export requires --export-json and a .json path"));
}

Result<core::StoredDataset> load_stored_dataset_json_file(const std::filesystem::path& path) {
  LoadedArtifact loaded = TARVIX_TRY(load_stored_json_with_hash(path));
  return std::move(loaded.stored);
}

Result<ImportedInput> load_imported_dataset_input(const std::filesystem::path& path) {
  if (has_native_dataset_extension(path)) {
    LoadedArtifact loaded = TARVIX_TRY(load_native_cache_with_hash(path));
    core::StoredDataset::Imported imported = TARVIX_TRY(core::take_imported_cache_stage(std::move(loaded.stored)));
    return ImportedInput{std::move(imported.dataset), imported.profile, std::move(loaded.file_sha256)};
  }
  LoadedArtifact loaded = TARVIX_TRY(load_stored_json_with_hash(path));
  auto* imported = std::get_if<core::StoredDataset::Imported>(&loaded.stored.value);
  if (imported == nullptr)
    return std::unexpected(CoreError::invalid_configuration("expected imported JSON, found normalized JSON"));
  return ImportedInput{std::move(imported->dataset), imported->profile, std::move(loaded.file_sha256)};
}

Result<NormalizedInput> load_normalized_dataset_input(const std::filesystem::path& path) {
  if (has_native_dataset_extension(path)) {
    LoadedArtifact loaded = TARVIX_TRY(load_native_cache_with_hash(path));
    core::NormalizedDataset dataset = TARVIX_TRY(core::take_normalized_cache_stage(std::move(loaded.stored)));
    return NormalizedInput{std::move(dataset), std::move(loaded.file_sha256)};
  }
  LoadedArtifact loaded = TARVIX_TRY(load_stored_json_with_hash(path));
  auto* normalized = std::get_if<core::StoredDataset::Normalized>(&loaded.stored.value);
  if (normalized == nullptr)
    return std::unexpected(CoreError::invalid_configuration("expected normalized JSON; run normalize first"));
  return NormalizedInput{std::move(normalized->dataset), std::move(loaded.file_sha256)};
}

Result<core::SScoreConfig> load_replicate_settings_file(const std::filesystem::path& path) {
  return core::load_settings_file(path, &core::read_sscore_config);
}

Result<core::NormalizationConfig> load_normalization_settings_file(const std::filesystem::path& path) {
  return core::load_normalization_settings_file(path);
}

}  // namespace tarvix::cli
