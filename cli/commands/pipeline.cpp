#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cli/commands/flat_commands.hpp"
#include "cli/commands/flat_inputs.hpp"
#include "cli/commands/flat_outputs.hpp"
#include "cli/commands/pipeline_metadata.hpp"
#include "cli/output/flat_json.hpp"
#include "cli/output/status_lines.hpp"
#include "core/analysis/hashing.hpp"
#include "core/domain/domain_json.hpp"
#include "core/ingest/manifest.hpp"
#include "core/ingest/plate_import.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/normalize/dataset_normalization.hpp"
#include "core/score/s_score.hpp"
#include "core/score/s_score_table.hpp"
#include "core/settings/run_config.hpp"
#include "platform/sha256.hpp"
#include "platform/threads.hpp"
#include "platform/paths.hpp"
#include "platform/workers.hpp"
#include "project/stages/stage_warnings.hpp"

namespace tarvix::cli {

namespace {

namespace fs = std::filesystem;
using platform::JsonObject;
using platform::JsonValue;

// The six bundle files whose hashes the run manifest lists, in its order; "manifest.json" comes last.
constexpr std::string_view kImportCache = "import.tarvix";
constexpr std::string_view kNormalizationCache = "normalization.tarvix";
constexpr std::string_view kImportMetadata = "import-metadata.json";
constexpr std::string_view kNormalizationMetadata = "normalization-metadata.json";
constexpr std::string_view kScoreTable = "scores.csv";
constexpr std::string_view kScoreMetadata = "score-metadata.json";
constexpr std::string_view kRunManifest = "manifest.json";
constexpr std::array<std::string_view, 6> kHashedBundleFiles = {
    kImportCache, kNormalizationCache, kImportMetadata, kNormalizationMetadata, kScoreTable, kScoreMetadata};

struct OutputHash {
  fs::path path;
  std::string digest;
};

struct PipelineRunManifest {
  std::string behavior_profile;
  JsonValue configuration;
  std::string input_manifest_hash;
  std::string selected_phenotype;
  std::uint64_t plate_count = 0;
  core::PlateDimensionSet dimensions;
  std::uint64_t random_seed = 0;
  std::uint64_t started_unix_seconds = 0;
  unsigned __int128 elapsed_milliseconds = 0;
  std::uint64_t warning_count = 0;
  std::uint64_t error_count = 0;
  std::vector<OutputHash> output_hashes;
};

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Error-severity diagnostics count as errors, every other one as a warning.
struct DiagnosticCounts {
  std::uint64_t warnings = 0;
  std::uint64_t errors = 0;
  project::StageWarnings shown{project::CountedWarnings::short_of_error};

  void add(std::span<const core::Diagnostic> diagnostics) {
    for (const core::Diagnostic& diagnostic : diagnostics) {
      if (diagnostic.severity == core::DiagnosticSeverity::error) {
        ++errors;
      } else {
        ++warnings;
      }
    }
    shown.note(diagnostics);
  }
};

// Where every warning of the run is kept: the metadata file of each of its three steps.
std::string warning_records_text(const fs::path& directory) {
  return "all of them are listed under \"diagnostics\" in " + platform::printed_path((directory / kImportMetadata).native()) +
         ", " + platform::printed_path((directory / kNormalizationMetadata).native()) + " and " +
         platform::printed_path((directory / kScoreMetadata).native());
}

Result<void> create_output_directory(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return std::unexpected(CoreError::io(directory.native(), error));
  return {};
}

// A forced run drops the old run manifest before it replaces the first bundle file, so a run that
// fails part way never leaves a manifest describing files of two runs.
Result<void> remove_stale_run_manifest(const fs::path& directory) {
  const fs::path manifest = directory / kRunManifest;
  std::error_code error;
  fs::remove(manifest, error);
  if (error) return std::unexpected(CoreError::io(manifest.native(), error));
  return {};
}

// Writes the file from its text laid out in memory; gives the text, for its hash.
Result<std::string> write_diagnostics_metadata(const fs::path& target, std::span<const core::Diagnostic> diagnostics,
                                               std::optional<JsonValue> config, bool force) {
  JsonObject metadata;
  put_json_member(metadata, "diagnostics", TARVIX_TRY(core::diagnostics_to_json_value(diagnostics)));
  if (config) put_json_member(metadata, "config", std::move(*config));
  platform::JsonWriter writer = flat_json_writer();
  writer.value(JsonValue(std::move(metadata)), platform::JsonKeyOrder::sorted);
  std::string text = writer.take_output();
  TARVIX_TRY(write_flat_json_file(target, force, [&](FlatJsonStream& stream) { return stream.write_text(text); }));
  return text;
}

struct NormalizationOutputs {
  std::string cache_digest;  // taken from the bytes as they were written
  std::string metadata;      // the metadata's text, for its hash
};

// The metadata's text, written to its file and flushed, the file not yet in place.
struct PreparedMetadata {
  std::string text;
  platform::AtomicFile file;
};

Result<PreparedMetadata> prepare_normalization_metadata(const fs::path& directory, const core::NormalizationRun& run,
                                                        bool force) {
  std::string text = TARVIX_TRY(normalization_metadata_text(run));
  platform::AtomicFile file = TARVIX_TRY(prepare_flat_json_file(
      directory / kNormalizationMetadata, force, [&](FlatJsonStream& stream) { return stream.write_text(text); }));
  return PreparedMetadata{std::move(text), std::move(file)};
}

// Writes the normalization cache and, beside it on a thread of its own, its metadata; the metadata is
// put in place only once the cache is, so nothing after the cache is in place when the cache fails.
Result<NormalizationOutputs> write_normalization_outputs(const fs::path& directory, const core::StoredDataset& stored,
                                                         const core::NormalizationRun& run, bool force) {
  std::optional<Result<std::string>> cache_digest;
  std::optional<Result<PreparedMetadata>> metadata;
  platform::run_beside(
      [&] { metadata.emplace(prepare_normalization_metadata(directory, run, force)); },
      [&] {
        cache_digest.emplace(core::write_hashed_dataset_cache(platform::Location::outside(directory / kNormalizationCache), stored, force));
      });
  std::string digest = TARVIX_TRY(std::move(*cache_digest));
  PreparedMetadata prepared = TARVIX_TRY(std::move(*metadata));
  TARVIX_TRY(prepared.file.commit());
  return NormalizationOutputs{std::move(digest), std::move(prepared.text)};
}

void write_json_field_dimension_pairs(platform::JsonWriter& writer, const core::PlateDimensionSet& dimensions) {
  writer.key("dimensions");
  writer.begin_array();
  for (const core::PlateDimensions& size : dimensions) {
    writer.begin_array();
    writer.unsigned_integer(size.rows);
    writer.unsigned_integer(size.columns);
    writer.end_array();
  }
  writer.end_array();
}

Result<void> write_json_field_output_hashes(platform::JsonWriter& writer, std::span<const OutputHash> hashes) {
  writer.key("output_hashes");
  writer.begin_array();
  for (const OutputHash& hash : hashes) {
    writer.begin_array();
    TARVIX_TRY(writer.path(hash.path.native()));
    writer.string(hash.digest);
    writer.end_array();
  }
  writer.end_array();
  return {};
}

Result<void> write_pipeline_run_manifest(const fs::path& target, bool force, const PipelineRunManifest& manifest) {
  return write_flat_json_file(target, force, [&](FlatJsonStream& stream) -> Result<void> {
    platform::JsonWriter& writer = stream.json();
    writer.begin_object();
    write_text_member(writer, "tarvix_version", core::kCreatorVersion);
    write_optional_text_member(writer, "git_commit", std::nullopt);
    write_text_member(writer, "behavior_profile", manifest.behavior_profile);
    writer.key("configuration");
    writer.value(manifest.configuration, platform::JsonKeyOrder::sorted);
    write_text_member(writer, "input_manifest_hash", manifest.input_manifest_hash);
    write_text_member(writer, "selected_phenotype", manifest.selected_phenotype);
    write_unsigned_member(writer, "plate_count", manifest.plate_count);
    write_json_field_dimension_pairs(writer, manifest.dimensions);
    write_unsigned_member(writer, "random_seed", manifest.random_seed);
    write_unsigned_member(writer, "started_unix_seconds", manifest.started_unix_seconds);
    write_json_field_elapsed_milliseconds(writer, manifest.elapsed_milliseconds);
    write_unsigned_member(writer, "warning_count", manifest.warning_count);
    write_unsigned_member(writer, "error_count", manifest.error_count);
    TARVIX_TRY(write_json_field_output_hashes(writer, manifest.output_hashes));
    write_bool_member(writer, "compatibility_oracle_passed", false);
    writer.end_object();
    return {};
  });
}

// The import cache is rendered from the imported screen itself: it is lent to the stored record `build`
// makes around it and taken back once the bytes are rendered, whatever the outcome, so no copy of a
// whole screen is made and the screen is free to change while the bytes are written.
template <typename Build>
Result<core::RenderedDatasetCache> render_lent_import_cache(const fs::path& target, core::ImportedDataset& dataset,
                                                            bool force, Build&& build) {
  core::StoredDataset stored = build(std::move(dataset));
  Result<core::RenderedDatasetCache> rendered = core::render_dataset_cache(platform::Location::outside(target), stored, force);
  dataset = std::move(std::get<core::StoredDataset::Imported>(stored.value).dataset);
  return rendered;
}

struct ImportOutputHashes {
  std::string cache;
  std::string metadata;
};

// Writes the rendered import cache, then (only once it is in place) the import metadata; gives the
// hashes of both, taken from the bytes written.
Result<ImportOutputHashes> write_import_outputs(const fs::path& directory, core::RenderedDatasetCache cache,
                                                std::span<const core::Diagnostic> diagnostics, bool force) {
  std::string cache_hash = TARVIX_TRY(core::write_rendered_dataset_cache(std::move(cache)));
  const std::string metadata =
      TARVIX_TRY(write_diagnostics_metadata(directory / kImportMetadata, diagnostics, std::nullopt, force));
  return ImportOutputHashes{std::move(cache_hash), platform::sha256_hex(metadata)};
}

// Runs two independent pieces of work at the same time on the workers; both have ended on return.
template <typename First, typename Second>
void run_side_by_side(First&& first, Second&& second) {
  platform::WorkerPool::shared_default().for_each_index(2, [&](std::size_t i) {
    if (i == 0)
      first();
    else
      second();
  });
}

// The bundle files with the hashes of the bytes written to them, in the list's order.
std::vector<OutputHash> bundle_hashes(const fs::path& directory, std::array<std::string, 6> digests) {
  std::vector<OutputHash> hashes;
  for (std::size_t i = 0; i < kHashedBundleFiles.size(); ++i)
    hashes.push_back(OutputHash{directory / kHashedBundleFiles[i], std::move(digests[i])});
  return hashes;
}

}  // namespace

Result<void> run_pipeline_command(const Pipeline& command, bool force, OutputFormat format) {
  const core::RunConfig config = TARVIX_TRY(core::load_run_config(command.config));
  const auto started = std::chrono::steady_clock::now();
  PipelineRunManifest manifest;
  manifest.started_unix_seconds = unix_seconds_now();
  TARVIX_TRY(core::check_pipeline_run(config, force));
  // Built before anything is read or written, so that even this step cannot fail half way.
  manifest.configuration = TARVIX_TRY(core::run_config_to_json_value(config));

  // The manifest and the plate files are hashed from the very bytes that are decoded.
  core::ReadManifest read_manifest = TARVIX_TRY(core::read_plate_manifest_with_hash(config.manifest));
  core::PlateImportResult imported =
      TARVIX_TRY(import_flat_plates(read_manifest.records, config.import, config.threads, core::PlateFileHashing::on));

  const fs::path directory(config.output_directory);
  TARVIX_TRY(create_output_directory(directory));
  if (force) TARVIX_TRY(remove_stale_run_manifest(directory));
  const core::AnalysisProfile profile = config.normalization.profile;
  core::ArtifactProvenance provenance;
  provenance.manifest_hash = std::move(read_manifest.file_sha256);
  // The plate files' digests are hashed while the import cache is laid out.
  std::optional<Result<core::RenderedDatasetCache>> rendered;
  run_side_by_side(
      [&] { manifest.input_manifest_hash = core::hash_manifest_input_digests(imported.input_digests); },
      [&] {
        rendered.emplace(render_lent_import_cache(
            directory / kImportCache, imported.dataset, force, [&](core::ImportedDataset dataset) {
              return core::build_imported_stored_dataset(std::move(dataset), profile, config.import, provenance);
            }));
      });
  core::RenderedDatasetCache import_cache = TARVIX_TRY(std::move(*rendered));

  manifest.selected_phenotype = imported.dataset.data.phenotype;
  manifest.plate_count = imported.dataset.data.plates.size();
  manifest.dimensions = core::distinct_plate_dimensions_of_imported(imported.dataset);
  // The import cache and its metadata are written while the screen is normalized in place: the cache's
  // bytes were rendered before. Errors are taken in the order of the steps, so a failed write is the
  // error reported, and nothing after the cache is written.
  std::optional<Result<ImportOutputHashes>> import_hashes;
  std::optional<Result<core::NormalizationRun>> normalization;
  run_side_by_side(
      [&] {
        import_hashes.emplace(write_import_outputs(directory, std::move(import_cache), imported.diagnostics, force));
      },
      [&] {
        normalization.emplace(core::normalize_dataset_naming_plate_files(std::move(imported.dataset), config.normalization));
      });
  ImportOutputHashes import_digests = TARVIX_TRY(std::move(*import_hashes));
  core::NormalizationRun normalized = TARVIX_TRY(std::move(*normalization));
  provenance.parent_artifact_hash = import_digests.cache;

  // The scores are computed while the normalization cache and its metadata are written: both only
  // read the normalized screen. Each score group's records become the table's rows as soon as they are
  // scored, so the run's records are never held all at once. Errors are taken in the order of the steps.
  core::StoredDataset stored = core::build_normalized_stored_dataset(std::move(normalized.dataset), provenance);
  const core::NormalizedDataset& normalized_screen = std::get<core::StoredDataset::Normalized>(stored.value).dataset;
  std::optional<Result<NormalizationOutputs>> normalization_written;
  std::optional<Result<core::ScoreRun>> scored;
  core::StreamedScoreTable table((directory / kScoreTable).native(), config.score, force);
  platform::run_beside(
      [&] { normalization_written.emplace(write_normalization_outputs(directory, stored, normalized, force)); },
      [&] { scored.emplace(core::compute_s_scores_handing_on(normalized_screen, config.score, table)); });
  normalized.dataset = std::move(std::get<core::StoredDataset::Normalized>(stored.value).dataset);
  NormalizationOutputs normalization_outputs = TARVIX_TRY(std::move(*normalization_written));
  core::ScoreRun scores = TARVIX_TRY(std::move(*scored));

  // Nothing reads the normalized screen any more: it is let go while the score table's last rows are
  // written and the table is committed.
  const std::size_t plate_count = normalized.dataset.data.plates.size();
  std::optional<Result<std::string>> table_hash;
  run_side_by_side([&] { table_hash.emplace(table.finish()); },
                   [&] { [[maybe_unused]] const core::NormalizedDataset released_screen = std::move(normalized.dataset); });
  std::string table_digest = TARVIX_TRY(std::move(*table_hash));
  const std::string score_metadata = TARVIX_TRY(write_diagnostics_metadata(
      directory / kScoreMetadata, scores.diagnostics, core::serialize_s_score_config_value(scores.config), force));

  manifest.behavior_profile = std::string(core::debug_analysis_profile(profile));
  manifest.random_seed = config.normalization.numeric.random_seed;
  DiagnosticCounts counts;
  counts.add(imported.diagnostics);
  counts.add(normalized.diagnostics);
  counts.add(scores.diagnostics);
  manifest.warning_count = counts.warnings;
  manifest.error_count = counts.errors;
  manifest.elapsed_milliseconds = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  manifest.output_hashes = bundle_hashes(
      directory, {std::move(import_digests.cache), std::move(normalization_outputs.cache_digest),
                  std::move(import_digests.metadata), platform::sha256_hex(normalization_outputs.metadata),
                  std::move(table_digest), platform::sha256_hex(score_metadata)});
  // The rest of the normalization, the import's records and the manifest's records (paths of every
  // plate file) are let go while the run manifest is written: freeing them takes a while.
  const std::uint64_t score_count = table.row_count();
  std::optional<Result<void>> manifest_written;
  run_side_by_side(
      [&] { manifest_written.emplace(write_pipeline_run_manifest(directory / kRunManifest, force, manifest)); },
      [&] {
        [[maybe_unused]] const core::NormalizationRun released_normalization = std::move(normalized);
        [[maybe_unused]] const core::PlateImportResult released_import = std::move(imported);
        [[maybe_unused]] const core::ReadManifest released_manifest = std::move(read_manifest);
      });
  TARVIX_TRY(std::move(*manifest_written));

  for (const std::string& warning : counts.shown.texts(warning_records_text(directory))) report_warning_line(warning);
  report_pipeline_complete(format == OutputFormat::Jsonl, plate_count, score_count);
  return {};
}

}  // namespace tarvix::cli
