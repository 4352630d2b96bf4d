/*
 * Builds the JSON report that `inspect` prints for a native dataset cache, and names the real kind
 * of a file that the dataset reader refuses. The stored dataset becomes one JSON tree: first the
 * members that depend on its stage, then counts over its plates, then its provenance; the tree is
 * printed only once it is complete. When the read fails, the same path is tried against the other
 * record formats in turn, and the first match replaces the reader's error with a more useful one.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/flat_commands.hpp"
#include "cli/output/flat_json.hpp"
#include "core/ingest/plate_import.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/native/native_table.hpp"
#include "core/native/profile_cache.hpp"
#include "core/native/result_file.hpp"
#include "platform/buffered_file.hpp"
#include "platform/debug_text.hpp"
#include "platform/paths.hpp"
#include "core/settings/settings_json.hpp"

namespace tarvix::cli {

namespace {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;

// Each size becomes a two-element array with the rows first, so a plate of 8 rows and 12 columns
// is written as [8, 12]. An empty set gives an empty array.
JsonValue dimension_pairs_value(const core::PlateDimensionSet& dimensions) {
  JsonArray pairs;
  for (const core::PlateDimensions& size : dimensions) {
    pairs.push_back(JsonArray{JsonValue(std::uint64_t{size.rows}), JsonValue(std::uint64_t{size.columns})});
  }
  return pairs;
}

JsonValue external_provenance_value(const core::ExternalArtifactProvenance& external) {
  JsonObject contract;
  put_json_member(contract, "adapter_schema", external.contract.adapter_schema);
  put_json_member(contract, "adapter_version", std::uint64_t{external.contract.adapter_version});
  put_json_member(contract, "reference_version", external.contract.reference_version);
  put_json_member(contract, "contract_hash", external.contract.contract_hash);

  JsonArray sources;
  for (const core::ExternalSourceIdentity& source : external.sources) {
    JsonObject entry;
    put_json_member(entry, "canonical_path", source.canonical_path);
    put_json_member(entry, "sha256", source.sha256);
    put_json_member(entry, "size", std::uint64_t{source.size});
    sources.push_back(std::move(entry));
  }
  JsonArray recovered;
  // Written as an array of [setting, value] pairs instead of an object, so the container's order
  // survives although object keys are sorted when the report is printed.
  for (const auto& [setting, value] : external.recovered_settings) recovered.push_back(JsonArray{setting, value});

  JsonObject object;
  put_json_member(object, "contract", std::move(contract));
  put_json_member(object, "sources", std::move(sources));
  put_json_member(object, "canonical_content_hash", external.canonical_content_hash);
  put_json_member(object, "recovered_settings", std::move(recovered));
  put_json_member(object, "unrecoverable_settings", core::json_text_list(external.unrecoverable_settings));
  put_json_member(object, "validation_warnings", core::json_text_list(external.validation_warnings));
  put_json_member(object, "imported_unix_seconds", std::uint64_t{external.imported_unix_seconds});
  put_json_member(object, "tarvix_executable_sha256", external.tarvix_executable_sha256);
  put_json_member(object, "tarvix_source_identity", external.tarvix_source_identity);
  return object;
}

// All four members are put whether or not the dataset has a value for them, so a consumer can rely
// on the same keys for every dataset.
JsonValue provenance_value(const core::ArtifactProvenance& provenance) {
  JsonObject object;
  put_json_member(object, "parent_artifact_hash", platform::optional_json_value(provenance.parent_artifact_hash));
  put_json_member(object, "manifest_hash", platform::optional_json_value(provenance.manifest_hash));
  put_json_member(object, "exclusion_plan_hash", platform::optional_json_value(provenance.exclusion_plan_hash));
  put_json_member(object, "external",
                  provenance.external ? external_provenance_value(*provenance.external) : JsonValue());
  return object;
}

// The members that depend on the stage: stage, profile, origin, import_configuration, normalization,
// dimensions.
Result<void> put_stage_members(JsonObject& report, const core::StoredDataset& stored) {
  // Both branches put the same six keys, and a member without meaning for the stage gets a default
  // JsonValue. A key added to one branch therefore belongs in the other too.
  if (const auto* imported = std::get_if<core::StoredDataset::Imported>(&stored.value)) {
    put_json_member(report, "stage", std::string("imported"));
    put_json_member(report, "profile", core::json_enum(imported->profile));
    put_json_member(report, "origin", JsonValue());
    put_json_member(report, "import_configuration", imported->import_configuration
                                                         ? core::roro_config_to_json_value(*imported->import_configuration)
                                                         : JsonValue());
    put_json_member(report, "normalization", JsonValue());
    put_json_member(report, "dimensions",
                    dimension_pairs_value(core::distinct_plate_dimensions_of_imported(imported->dataset)));
    return {};
  }
  // Whatever is not Imported is taken to be Normalized; std::get throws for any other alternative,
  // so a new stage needs its own branch before this line.
  const auto& normalized = std::get<core::StoredDataset::Normalized>(stored.value);
  put_json_member(report, "stage", std::string("normalized"));
  put_json_member(report, "profile", core::json_enum(normalized.profile));
  put_json_member(report, "origin",
                  std::string(normalized.dataset.origin == core::NormalizedOrigin::curated ? "curated" : "direct"));
  put_json_member(report, "import_configuration", JsonValue());
  // This is the one step here that can fail, and it leaves `report` half filled. The caller
  // returns the error at once and drops the object.
  put_json_member(report, "normalization",
                  TARVIX_TRY(core::serialize_normalization_config_value(normalized.dataset.normalization)));
  put_json_member(report, "dimensions",
                  dimension_pairs_value(core::distinct_plate_dimensions_of_normalized(normalized.dataset)));
  return {};
}

Result<JsonValue> inspect_report(const core::StoredDataset& stored) {
  JsonObject report;
  TARVIX_TRY(put_stage_members(report, stored));
  const core::ArtifactProvenance& provenance = stored.provenance();
  // The same hash appears again inside `provenance` as parent_artifact_hash; both are read from
  // one record, so they agree.
  put_json_member(report, "parent_hash", platform::optional_json_value(provenance.parent_artifact_hash));
  const core::DatasetData& data = stored.data();
  put_json_member(report, "phenotype", data.phenotype);
  put_json_member(report, "plates", std::uint64_t{data.plates.size()});
  // Every slot of a plate counts as an observation, but only a slot that holds a value counts as
  // valid. Two plates of 96 slots with 5 empty ones give 192 observations and 187 valid. The
  // number held is not looked at.
  std::uint64_t observations = 0;
  std::uint64_t valid = 0;
  for (const core::Plate& plate : data.plates) {
    observations += plate.values.size();
    for (const auto& value : plate.values) valid += value.has_value() ? 1 : 0;
  }
  put_json_member(report, "observations", std::uint64_t{observations});
  put_json_member(report, "valid", std::uint64_t{valid});
  put_json_member(report, "provenance", provenance_value(provenance));
  return JsonValue(std::move(report));
}

}  // namespace

namespace {

// The first bytes of a file, as many as it has up to `size`; none when it cannot be read.
std::vector<std::uint8_t> leading_bytes(const std::filesystem::path& input, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  auto file = platform::BufferedFileReader::open(platform::Location::outside(input));
  if (!file) return {};
  std::size_t filled = 0;
  // One read may deliver less than asked for, hence the loop. With a size of 100 and reads of 60,
  // 25 and 0 bytes, `filled` ends at 85 and the buffer is cut to that. A read error after some
  // bytes ends the loop like the end of the file and keeps what has arrived.
  while (filled < size) {
    const auto read = file->read_some(bytes.data() + filled, size - filled);
    if (!read || *read == 0) break;
    filled += *read;
  }
  bytes.resize(filled);
  return bytes;
}

// What another record of the program is, and which command reads it.
struct OtherRecord {
  // Follows "is" in the message, so it begins with an article.
  std::string what;
  // A full clause that follows the semicolon in the message.
  std::string reader;
};

// None for a file that is no record of the program.
std::optional<OtherRecord> other_record(const std::filesystem::path& input) {
  const platform::Location place = platform::Location::outside(input);
  if (const auto kind = core::read_result_file_kind(place))
    return OtherRecord{fmt::format("a Tarvix result record of kind {} (.tarvixb)", debug_quote(*kind)),
                       "inspect reads the .tarvix datasets"};
  // Only whether the table opens matters; the opened table is dropped at once.
  if (core::open_native_table(place))
    return OtherRecord{"a Tarvix table (.tarvixt)", "tarvix big export table turns it into CSV or TSV"};
  // A file shorter than the header reaches the check as a shorter vector, and an unreadable one as
  // an empty vector.
  if (core::check_profile_cache_header(leading_bytes(input, core::kProfileCacheHeaderSize)))
    return OtherRecord{"a Tarvix profile cache (.tarvixp)", "tarvix big export profiles writes its gene profiles"};
  return std::nullopt;
}

// A file that is not a dataset cache but another record of the program is said to be what it is: the
// dataset reader's advice to re-import would send the user the wrong way. Other files keep the
// reader's error.
CoreError what_the_file_is(const std::filesystem::path& input, CoreError dataset_error) {
  // The reader's error is given up only when a record was recognised. For a table, the text after
  // the path reads "is a Tarvix table (.tarvixt), not a dataset cache; tarvix big export table
  // turns it into CSV or TSV".
  const auto record = other_record(input);
  if (!record) return dataset_error;
  return CoreError::serialization(fmt::format("{} is {}, not a dataset cache; {}", platform::printed_path(input.native()),
                                              record->what, record->reader));
}

}  // namespace

Result<void> run_inspect_command(const Inspect& command) {
  auto read = core::read_dataset_cache(platform::Location::outside(command.input));
  // The error is not passed straight up, because what_the_file_is must see it first. It opens the
  // path again, which costs time only on this failure path.
  if (!read) return std::unexpected(what_the_file_is(command.input, std::move(read).error()));
  const core::StoredDataset stored = *std::move(read);
  // The whole report is built before the first byte is printed, so an error here leaves standard
  // output empty.
  const JsonValue report = TARVIX_TRY(inspect_report(stored));
  const std::string text =
      platform::json_value_text(report, {platform::JsonLayout::pretty, JsonNumberStyle::flat},
                                platform::JsonKeyOrder::sorted) +
      "\n";
  // A failed write leaves the stream's error flag set, which the program checks before it reports success.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

}  // namespace tarvix::cli
