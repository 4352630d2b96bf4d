/*
 * Loads the inputs of the flat commands as datasets, settings or JSON values, and hashes dataset
 * files for lineage records. For datasets the path's extension, not the content, picks the road:
 * .tarvix goes to the native cache reader, everything else is read as JSON. The dataset loaders
 * decode first and then insist on the stage their caller needs, while read_dataset_artifact_bytes
 * and decode_dataset_artifact split the work for callers that want the hash before decoding. QC
 * results stored as CBOR are turned into the same JSON tree that JSON files give, so later lookups
 * need not know the source format.
 */
#include "cli/commands/flat_inputs.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "cli/output/error_conversion.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/native/result_file.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "core/settings/settings_file.hpp"
#include "core/stored_dataset/stored_dataset_json.hpp"
#include "platform/cbor_record.hpp"
#include "platform/file_read.hpp"
#include "platform/io_stream.hpp"
#include "platform/json_reader.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"

namespace tarvix::cli {

namespace {

// A stored dataset with the hash of the bytes it was decoded from.
struct LoadedArtifact {
  core::StoredDataset stored;
  // For a cache this owns the file that was read and gives the hash on take(); for JSON it holds
  // the finished hash.
  SourceHash file_sha256;
};

// `start` says when a cache's hashing begins; a caller that takes the hash only after using the dataset
// lets it begin after the read.
Result<LoadedArtifact> load_artifact_with_hash(const std::filesystem::path& path, core::HashingStart start) {
  if (has_native_dataset_extension(path)) {
    core::HashedCacheFile read = TARVIX_TRY(core::read_hashed_cache_file(
        platform::Location::outside(path), core::AnalysisContext{}, core::check_dataset_cache_header, start));
    // Decoding borrows the bytes owned by `read`, so it must come before `read` is moved into the
    // SourceHash.
    core::StoredDataset stored = TARVIX_TRY(core::decode_dataset_cache_bytes(read.file.bytes()));
    return LoadedArtifact{std::move(stored), SourceHash(std::move(read))};
  }
  // Only JSON gets this far, since caches have returned above. Its hash is computed before
  // decoding, so `start` has no effect on this road.
  DatasetArtifactBytes artifact = TARVIX_TRY(read_dataset_artifact_bytes(path));
  core::StoredDataset stored = TARVIX_TRY(decode_dataset_artifact(artifact));
  return LoadedArtifact{std::move(stored), SourceHash(std::move(artifact.file_sha256))};
}

// ---- A CBOR item as a JSON value ----

using platform::CborDecoder;
using platform::CborHead;
using platform::CborRead;
using platform::JsonValue;

constexpr std::string_view kAnyJsonValue = "any valid JSON value";

// Declared ahead because items and containers call each other: an array or a map converts its
// elements through this function, which in turn hands nested containers back to them.
CborRead<JsonValue> cbor_item_as_json(CborDecoder& decoder, const CborHead& pulled);

// Pulls the next head itself, so it fits where no head has been read yet: at the start of a
// result, after a map key and after a tag.
CborRead<JsonValue> next_cbor_item_as_json(CborDecoder& decoder) {
  auto head = decoder.pull();
  if (!head) return std::unexpected(head.error());
  return cbor_item_as_json(decoder, *head);
}

CborRead<JsonValue> cbor_array_as_json(CborDecoder& decoder, const CborHead& array) {
  platform::JsonArray items;
  // The callback receives a head that is already pulled, so it calls cbor_item_as_json. Calling
  // next_cbor_item_as_json here would pull a second head and lose an element.
  auto read = platform::cbor_record::read_array(decoder, array, [&](const CborHead& element) -> CborRead<void> {
    auto value = cbor_item_as_json(decoder, element);
    if (!value) return std::unexpected(value.error());
    items.push_back(std::move(*value));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return JsonValue(std::move(items));
}

CborRead<JsonValue> cbor_map_as_json(CborDecoder& decoder, const CborHead& map) {
  // Entered before any entry is read, so a map nested beyond the budget fails here instead of
  // recursing further.
  auto level = platform::CborNestingLevel::enter(decoder);
  if (!level) return std::unexpected(level.error());
  platform::JsonObject members;
  // One head is pulled per entry, its key's; the value follows it.
  const auto read_entry = [&](const CborHead& pulled) -> CborRead<void> {
    auto head = platform::cbor_record::skip_tags(decoder, pulled);
    if (!head) return std::unexpected(head.error());
    // JSON member names are text, so a map with a key such as the integer 1 is refused, not
    // converted. Tags around a key have been skipped by now.
    if (head->kind != CborHead::Kind::text) return std::unexpected(platform::cbor_invalid_type(*head, "a string"));
    auto key = decoder.read_text(*head);
    if (!key) return std::unexpected(key.error());
    auto value = next_cbor_item_as_json(decoder);
    if (!value) return std::unexpected(value.error());
    // Entries are appended in file order and repeated keys are kept; find_json_member later
    // settles which one counts.
    members.emplace_back(std::move(*key), std::move(*value));
    return {};
  };
  // A CBOR map's length counts pairs, and the element reader pulls one head per count. For a map
  // of 2 entries the callback runs twice, and each run consumes a key and its value, four items in
  // all.
  auto read = platform::cbor_record::read_array_elements(decoder, map.length(), read_entry);
  if (!read) return std::unexpected(read.error());
  return JsonValue(std::move(members));
}

CborRead<JsonValue> cbor_item_as_json(CborDecoder& decoder, const CborHead& pulled) {
  // The tag's number is dropped and only the tagged value is kept: tag 1 around 5 becomes plain 5.
  if (pulled.kind == CborHead::Kind::tag) {
    // A tag is a level of the budget like a container, or a long run of them would exhaust the stack.
    auto level = platform::CborNestingLevel::enter(decoder);
    if (!level) return std::unexpected(level.error());
    return next_cbor_item_as_json(decoder);
  }
  switch (pulled.kind) {
    case CborHead::Kind::unsigned_integer: return JsonValue(pulled.argument);
    case CborHead::Kind::negative_integer:
      // CBOR stores a negative integer as n with the value -1 - n, so an argument of 4 gives -5.
      // The largest argument accepted, 9223372036854775807, gives exactly the smallest int64.
      // Anything larger would overflow the cast and ends in the type error after the switch.
      if (pulled.argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      return JsonValue(std::int64_t{-1} - static_cast<std::int64_t>(pulled.argument));
    case CborHead::Kind::float_value:
      // JSON has no NaN or infinity, so they become null and the rest of the result stays
      // readable.
      if (!std::isfinite(pulled.float_value)) return JsonValue(platform::JsonNull{});
      return JsonValue(pulled.float_value);
    case CborHead::Kind::text: {
      auto text = decoder.read_text(pulled);
      if (!text) return std::unexpected(text.error());
      return JsonValue(std::move(*text));
    }
    case CborHead::Kind::boolean: return JsonValue(pulled.argument != 0);
    case CborHead::Kind::null:
    case CborHead::Kind::undefined: return JsonValue(platform::JsonNull{});
    case CborHead::Kind::array: return cbor_array_as_json(decoder, pulled);
    case CborHead::Kind::map: return cbor_map_as_json(decoder, pulled);
    // A break code only closes a container of indefinite length; where a value is expected it is a
    // syntax error.
    case CborHead::Kind::break_code: return std::unexpected(platform::CborDecodeError::syntax(pulled.offset));
    default: break;
  }
  return std::unexpected(platform::cbor_invalid_type(pulled, kAnyJsonValue));
}

}  // namespace

// `broken_read` selects only how a failed read is reported; the bytes returned are the same under
// either rule.
Result<std::string> read_flat_input_file(const std::filesystem::path& path, BrokenRead broken_read) {
  const auto rule = broken_read == BrokenRead::serialization_error ? platform::serialization_error_after_open
                                                                   : platform::io_error_at_path;
  return platform::read_whole_file(platform::Location::outside(path), rule);
}

// Only the name is examined, and case is ignored, so RUN.TARVIX takes the cache road whatever it
// contains.
bool has_native_dataset_extension(const std::filesystem::path& path) {
  return platform::has_extension_ignoring_case(path.native(), "tarvix");
}

bool has_native_result_extension(const std::filesystem::path& path) {
  return platform::has_extension_ignoring_case(path.native(), "tarvixb");
}

// Looks at the path alone and opens nothing, so a command can call it before it reads any input.
// `native_extension` comes without its dot. With "tarvix", out.json is refused unless export_json
// is set, and out.tarvix is refused when it is.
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

Result<DatasetArtifactBytes> read_dataset_artifact_bytes(const std::filesystem::path& path) {
  if (has_native_dataset_extension(path)) {
    core::HashedCacheFile read = TARVIX_TRY(
        core::read_hashed_cache_file(platform::Location::outside(path), core::AnalysisContext{}, core::check_dataset_cache_header));
    // The hash must be taken while `read` still owns the file, before the buffer is moved out on
    // the next line.
    std::string hash = read.file_hash();
    return DatasetArtifactBytes{std::move(read.file), std::move(hash)};
  }
  std::string text = TARVIX_TRY(read_flat_input_file(path, BrokenRead::io_error));
  std::string hash = platform::sha256_hex(text);
  return DatasetArtifactBytes{std::move(text), std::move(hash)};
}

Result<core::StoredDataset> decode_dataset_artifact(const DatasetArtifactBytes& artifact) {
  // The alternative held picks the decoder, so the path is not needed again: a buffer is a cache,
  // a string is JSON text.
  if (const auto* cache = std::get_if<platform::AlignedBuffer>(&artifact.bytes)) {
    return core::decode_dataset_cache_bytes(cache->bytes());
  }
  platform::MemorySource source(std::get<std::string>(artifact.bytes));
  return core::read_stored_dataset_json(source);
}

// Takes the file as JSON whatever its extension, and computes no hash.
Result<core::StoredDataset> load_stored_dataset_json_file(const std::filesystem::path& path) {
  const std::string text = TARVIX_TRY(read_flat_input_file(path, BrokenRead::io_error));
  platform::MemorySource source(text);
  return core::read_stored_dataset_json(source);
}

// Call this once: a ready hash is moved out, and a second call would return whatever the move left
// behind.
std::string SourceHash::take() { return cache_ ? cache_->file_hash() : std::move(ready_); }

Result<ImportedInput> load_imported_dataset_input(const std::filesystem::path& path) {
  // The hash is needed as soon as the stage is settled, so hashing starts with the read.
  LoadedArtifact loaded = TARVIX_TRY(load_artifact_with_hash(path, core::HashingStart::with_read));
  if (has_native_dataset_extension(path)) {
    core::StoredDataset::Imported imported = TARVIX_TRY(core::take_imported_cache_stage(std::move(loaded.stored)));
    return ImportedInput{std::move(imported.dataset), imported.profile, loaded.file_sha256.take()};
  }
  // The JSON road checks the stage here to give its own message; for caches
  // take_imported_cache_stage does this job.
  auto* imported = std::get_if<core::StoredDataset::Imported>(&loaded.stored.value);
  if (imported == nullptr)
    return std::unexpected(CoreError::invalid_configuration("expected imported JSON, found normalized JSON"));
  return ImportedInput{std::move(imported->dataset), imported->profile, loaded.file_sha256.take()};
}

// Hands back the SourceHash untaken, so a caller may work with the dataset first and call take()
// when it needs the hash.
Result<NormalizedInputHashing> load_normalized_dataset_input_hashing(const std::filesystem::path& path,
                                                                     core::HashingStart start) {
  LoadedArtifact loaded = TARVIX_TRY(load_artifact_with_hash(path, start));
  if (has_native_dataset_extension(path)) {
    core::NormalizedDataset dataset = TARVIX_TRY(core::take_normalized_cache_stage(std::move(loaded.stored)));
    return NormalizedInputHashing{std::move(dataset), std::move(loaded.file_sha256)};
  }
  auto* normalized = std::get_if<core::StoredDataset::Normalized>(&loaded.stored.value);
  if (normalized == nullptr)
    return std::unexpected(CoreError::invalid_configuration("expected normalized JSON; run normalize first"));
  return NormalizedInputHashing{std::move(normalized->dataset), std::move(loaded.file_sha256)};
}

Result<NormalizedInput> load_normalized_dataset_input(const std::filesystem::path& path) {
  NormalizedInputHashing input = TARVIX_TRY(load_normalized_dataset_input_hashing(path, core::HashingStart::with_read));
  return NormalizedInput{std::move(input.dataset), input.file_sha256.take()};
}

Result<platform::JsonValue> parse_json_value_text(std::string_view text) {
  auto value = platform::parse_json_value(text, platform::JsonPositionMode::stream);
  if (!value) return std::unexpected(convert_json_error_to_serialization_error(value.error()));
  return std::move(*value);
}

// A read that breaks after opening is asked to be a serialization error, the kind
// parse_json_value_text gives for malformed text, so both look alike to the caller.
Result<platform::JsonValue> load_json_value_file(const std::filesystem::path& path) {
  return parse_json_value_text(TARVIX_TRY(read_flat_input_file(path, BrokenRead::serialization_error)));
}

Result<platform::JsonValue> load_qc_result_value_file(const std::filesystem::path& path) {
  return core::read_result_file<JsonValue>(platform::Location::outside(path), core::kQcResultKind, next_cbor_item_as_json);
}

// Decodes bytes the caller already holds, with the same kind and converter as
// load_qc_result_value_file. The curate command uses it so that the hash and the content come from
// one read.
Result<platform::JsonValue> decode_qc_result_value(std::string_view bytes) {
  platform::MemorySource source(bytes);
  return core::read_result<JsonValue>(source, core::kQcResultKind, next_cbor_item_as_json);
}

const platform::JsonValue* find_json_member(const platform::JsonValue& value, std::string_view key) {
  const auto* members = std::get_if<platform::JsonObject>(&value.data);
  if (members == nullptr) return nullptr;
  // Searched from the back, so the last of several equal keys wins: for {"a":1,"a":2} the key a
  // gives 2. The pointer refers into `value` and is valid only while that lives unchanged. Null
  // means no such member or not an object; a member holding JSON null gives a real pointer.
  for (auto member = members->rbegin(); member != members->rend(); ++member) {
    if (member->first == key) return &member->second;
  }
  return nullptr;
}

Result<core::SScoreConfig> load_replicate_settings_file(const std::filesystem::path& path) {
  return core::load_settings_file(path, &core::read_sscore_config);
}

Result<core::NormalizationConfig> load_normalization_settings_file(const std::filesystem::path& path) {
  // The qualifier matters: without core:: the name would find this very function and recurse.
  return core::load_normalization_settings_file(path);
}

Result<core::NormalizationConfig> settle_normalization_settings(const std::optional<std::filesystem::path>& config,
                                                                core::AnalysisProfile reference,
                                                                ProfileMismatch mismatch) {
  if (!config) {
    // Defaults take the reference profile, so without a file there can be no mismatch.
    core::NormalizationConfig settings;
    settings.profile = reference;
    return settings;
  }
  core::NormalizationConfig settings = TARVIX_TRY(load_normalization_settings_file(*config));
  // A mismatch only warns, and the file's settings are returned unchanged; refusing them is left
  // to the caller's later steps.
  if (settings.profile != reference) report_profile_warning(mismatch);
  return settings;
}

Result<core::PlateImportResult> import_flat_plates(std::span<const core::ManifestRecord> records,
                                                   const core::RoroConfig& config, std::optional<std::uint64_t> threads,
                                                   core::PlateFileHashing hashing) {
  std::vector<core::FailedPlateFile> failed_files;
  // Kept as a Result and not unwrapped, because an early return on error would skip the lines
  // about failed files below. They are printed whether or not the import succeeded, except for
  // files with nothing in `found`.
  auto imported = core::import_plate_dataset(records, config, threads, core::AnalysisContext{}, hashing, &failed_files);
  for (const core::FailedPlateFile& failed : failed_files)
    if (!failed.found.empty()) report_error_context_line(core::failed_plate_file_line(failed));
  return imported;
}

}  // namespace tarvix::cli
