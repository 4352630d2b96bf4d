#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include "cli/commands/flat_commands.hpp"
#include "cli/output/flat_json.hpp"
#include "core/ingest/plate_import.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/settings/settings_json.hpp"

namespace tarvix::cli {

namespace {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;

JsonValue dimension_pairs_value(const core::PlateDimensionSet& dimensions) {
  JsonArray pairs;
  for (const core::PlateDimensions& size : dimensions) {
    pairs.push_back(JsonArray{JsonValue(std::uint64_t{size.rows}), JsonValue(std::uint64_t{size.columns})});
  }
  return pairs;
}

JsonValue external_provenance_value(const core::ExternalArtifactProvenance& external) {
  JsonObject contract;
  serialize_value_field_str(contract, "adapter_schema", external.contract.adapter_schema);
  serialize_value_field_u32(contract, "adapter_version", external.contract.adapter_version);
  serialize_value_field_str(contract, "reference_version", external.contract.reference_version);
  serialize_value_field_str(contract, "contract_hash", external.contract.contract_hash);

  JsonArray sources;
  for (const core::ExternalSourceIdentity& source : external.sources) {
    JsonObject entry;
    serialize_value_field_str(entry, "canonical_path", source.canonical_path);
    serialize_value_field_str(entry, "sha256", source.sha256);
    serialize_value_field_u64(entry, "size", source.size);
    sources.push_back(std::move(entry));
  }
  JsonArray recovered;
  for (const auto& [setting, value] : external.recovered_settings) recovered.push_back(JsonArray{setting, value});

  JsonObject object;
  put_json_member(object, "contract", std::move(contract));
  put_json_member(object, "sources", std::move(sources));
  serialize_value_field_str(object, "canonical_content_hash", external.canonical_content_hash);
  put_json_member(object, "recovered_settings", std::move(recovered));
  serialize_value_field_string_list(object, "unrecoverable_settings", external.unrecoverable_settings);
  serialize_value_field_string_list(object, "validation_warnings", external.validation_warnings);
  serialize_value_field_u64(object, "imported_unix_seconds", external.imported_unix_seconds);
  serialize_value_field_str(object, "tarvix_executable_sha256", external.tarvix_executable_sha256);
  serialize_value_field_str(object, "tarvix_source_identity", external.tarvix_source_identity);
  return object;
}

JsonValue provenance_value(const core::ArtifactProvenance& provenance) {
  JsonObject object;
  serialize_value_field_optional_string(object, "parent_artifact_hash", provenance.parent_artifact_hash);
  serialize_value_field_optional_string(object, "manifest_hash", provenance.manifest_hash);
  serialize_value_field_optional_string(object, "exclusion_plan_hash", provenance.exclusion_plan_hash);
  put_json_member(object, "external",
                  provenance.external ? external_provenance_value(*provenance.external) : JsonValue());
  return object;
}

// The members that depend on the stage: stage, profile, origin, import_configuration, normalization,
// dimensions.
Result<void> put_stage_members(JsonObject& report, const core::StoredDataset& stored) {
  if (const auto* imported = std::get_if<core::StoredDataset::Imported>(&stored.value)) {
    serialize_value_field_str(report, "stage", "imported");
    serialize_value_field_profile(report, imported->profile);
    put_json_member(report, "origin", JsonValue());
    put_json_member(report, "import_configuration", imported->import_configuration
                                                         ? core::roro_config_to_json_value(*imported->import_configuration)
                                                         : JsonValue());
    put_json_member(report, "normalization", JsonValue());
    put_json_member(report, "dimensions",
                    dimension_pairs_value(core::distinct_plate_dimensions_of_imported(imported->dataset)));
    return {};
  }
  const auto& normalized = std::get<core::StoredDataset::Normalized>(stored.value);
  serialize_value_field_str(report, "stage", "normalized");
  serialize_value_field_profile(report, normalized.profile);
  serialize_value_field_str(report, "origin",
                            normalized.dataset.origin == core::NormalizedOrigin::curated ? "curated" : "direct");
  put_json_member(report, "import_configuration", JsonValue());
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
  serialize_value_field_optional_string(report, "parent_hash", provenance.parent_artifact_hash);
  const core::DatasetData& data = stored.data();
  serialize_value_field_str(report, "phenotype", data.phenotype);
  serialize_value_field_u64(report, "plates", data.plates.size());
  std::uint64_t observations = 0;
  std::uint64_t valid = 0;
  for (const core::Plate& plate : data.plates) {
    observations += plate.values.size();
    for (const auto& value : plate.values) valid += value.has_value() ? 1 : 0;
  }
  serialize_value_field_u64(report, "observations", observations);
  serialize_value_field_u64(report, "valid", valid);
  put_json_member(report, "provenance", provenance_value(provenance));
  return JsonValue(std::move(report));
}

}  // namespace

Result<void> run_inspect_command(const Inspect& command) {
  const core::StoredDataset stored = TARVIX_TRY(core::read_dataset_cache(command.input.native()));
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
