#include <string>
#include <utility>
#include <variant>

#include "cli/commands/flat_commands.hpp"
#include "cli/commands/flat_inputs.hpp"
#include "cli/commands/flat_outputs.hpp"
#include "cli/output/status_lines.hpp"
#include "core/curation/apply_plan.hpp"
#include "core/curation/curation_files.hpp"
#include "core/curation/curation_rules.hpp"
#include "core/settings/settings_file.hpp"
#include "core/stored_dataset/stored_dataset_json.hpp"
#include "platform/debug_text.hpp"
#include "platform/sha256.hpp"

namespace tarvix::cli {

namespace {

// A plan or decision file read once: its text and the hash of those very bytes, so the hash the
// lineage compares is that of the record that is applied.
struct CurationFile {
  std::string text;
  std::string sha256;
  core::SettingsFormat format;
};

Result<CurationFile> read_curation_file(const Path& path) {
  std::string text = TARVIX_TRY(core::read_settings_text(platform::Location::outside(path)));
  std::string sha256 = platform::sha256_hex(text);
  return CurationFile{std::move(text), std::move(sha256), core::settings_file_format(platform::Location::outside(path))};
}

// The uncurated normalized artifact must be normalized data of the plan's profile, made from the
// imported artifact given.
Result<void> check_normalized_artifact(const core::StoredDataset& stored, core::AnalysisProfile plan_profile,
                                       const std::string& imported_hash) {
  const auto* normalized = std::get_if<core::StoredDataset::Normalized>(&stored.value);
  if (normalized == nullptr) {
    return std::unexpected(
        CoreError::invalid_configuration("--normalized expects a normalized artifact, found imported data"));
  }
  if (normalized->profile != plan_profile) {
    return std::unexpected(CoreError::invalid_configuration(
        "normalized artifact profile " + std::string(core::debug_analysis_profile(normalized->profile)) +
        " does not match exclusion plan profile " + std::string(core::debug_analysis_profile(plan_profile))));
  }
  const std::optional<std::string>& parent = normalized->provenance.parent_artifact_hash;
  if (parent != imported_hash) {
    return std::unexpected(CoreError::invalid_configuration("normalized artifact parent mismatch: expected imported hash " +
                                                            debug_quote(imported_hash) + ", actual " +
                                                            debug_optional(parent)));
  }
  return {};
}

// The QC artifact records the hash of the normalized artifact it was computed from.
Result<void> check_qc_artifact(const platform::JsonValue& qc, const std::string& normalized_hash) {
  const platform::JsonValue* source = find_json_member(qc, "source_hash");
  const auto* recorded = source == nullptr ? nullptr : std::get_if<std::string>(&source->data);
  if (recorded == nullptr) {
    return std::unexpected(CoreError::invalid_configuration(
        "QC artifact lacks the normalized source_hash required for lineage validation"));
  }
  if (*recorded != normalized_hash) {
    return std::unexpected(CoreError::invalid_configuration("QC artifact source mismatch: expected normalized hash " +
                                                            debug_quote(normalized_hash) + ", actual " +
                                                            debug_quote(*recorded)));
  }
  return {};
}

Result<platform::JsonValue> decode_qc_artifact(const Path& path, std::string_view bytes) {
  return has_native_result_extension(path) ? decode_qc_result_value(bytes) : parse_json_value_text(bytes);
}

}  // namespace

// Every input is read once; the hashes that prove the lineage are those of the bytes decoded. All
// cheap checks come before the plan application, and the output is written only after it.
Result<void> run_curate_command(const Curate& command, bool force) {
  TARVIX_TRY(check_flat_output_extension(command.output, command.export_json, "tarvix"));
  ImportedInput input = TARVIX_TRY(load_imported_dataset_input(command.input));

  CurationFile plan_file = TARVIX_TRY(read_curation_file(command.plan));
  const std::string plan_hash = plan_file.sha256;
  const core::ExclusionPlan plan =
      TARVIX_TRY(core::read_exclusion_plan_text(plan_file.format, std::move(plan_file.text)));
  CurationFile decision_file = TARVIX_TRY(read_curation_file(command.decision));
  const core::ThresholdDecision decision =
      TARVIX_TRY(core::read_threshold_decision_text(decision_file.format, std::move(decision_file.text)));
  TARVIX_TRY(core::validate_threshold_decision(decision));
  // Without a file: the normalize command's defaults under the plan's profile. A file of another profile
  // is taken as it is, after the warning; the plan application then refuses it.
  const core::NormalizationConfig settings = TARVIX_TRY(
      settle_normalization_settings(command.config, plan.profile, ProfileMismatch::normalization_vs_exclusion_plan));

  core::ExclusionPlanLineage lineage;
  lineage.source_imported_hash = input.file_sha256;
  lineage.threshold_decision_hash = decision_file.sha256;
  lineage.profile = settings.profile;
  {
    // The normalized and QC artifacts are needed for their recorded lineage only.
    const DatasetArtifactBytes normalized_bytes = TARVIX_TRY(read_dataset_artifact_bytes(command.normalized));
    const std::string qc_bytes = TARVIX_TRY(read_flat_input_file(command.qc, BrokenRead::io_error));
    lineage.source_normalized_hash = normalized_bytes.file_sha256;
    lineage.source_qc_hash = platform::sha256_hex(qc_bytes);

    const core::StoredDataset normalized = TARVIX_TRY(decode_dataset_artifact(normalized_bytes));
    TARVIX_TRY(check_normalized_artifact(normalized, plan.profile, lineage.source_imported_hash));
    const platform::JsonValue qc = TARVIX_TRY(decode_qc_artifact(command.qc, qc_bytes));
    TARVIX_TRY(check_qc_artifact(qc, lineage.source_normalized_hash));
  }

  core::NormalizationRun run =
      TARVIX_TRY(core::apply_exclusion_plan_uncancellable(input.dataset, plan, decision, settings, lineage));

  core::ArtifactProvenance provenance;
  provenance.parent_artifact_hash = std::move(input.file_sha256);
  provenance.exclusion_plan_hash = plan_hash;
  if (command.export_json) {
    const core::StoredDataset stored =
        core::build_normalized_stored_dataset(std::move(run.dataset), std::move(provenance));
    return core::write_stored_dataset_json(platform::Location::outside(command.output), stored, force);
  }
  return write_normalized_dataset_cache(command.output, std::move(run.dataset), std::move(provenance), force);
}

}  // namespace tarvix::cli
