#include "project/stages/threshold_stage.hpp"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/curation/curation_files.hpp"
#include "core/curation/curation_rules.hpp"
#include "core/analysis/hashing.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/qc_records/qc_result_file.hpp"
#include "platform/door_testing.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/write_journal.hpp"
#include "platform/random_name.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/read_model/export_policy.hpp"
#include "project/persistence/operation_stage_run.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/runtime/message_path.hpp"
#include "project/stages/curation_stage.hpp"
#include "project/stages/stage_adapter.hpp"
#include "project/read_model/command_lines.hpp"
#include "project/read_model/threshold_offer.hpp"
#include "project/read_model/threshold_selection_report.hpp"

namespace tarvix::project {

namespace {

namespace fs = std::filesystem;
using core::Branch;

bool is_review(const ThresholdApproval& approval) {
  return !approval.apply && !approval.approve_all && threshold_criteria_from_values(approval.values).empty();
}

// Puts `bytes` at `file` only while it is still the very file `read` found there (or, when none was there,
// while none is), so that a file another hand writes there meanwhile is never lost: the file there is
// moved aside under a name of its own in the same folder, held by descriptor, and the new one takes its
// name only if what was moved aside is that blank and the name is still free. Every rename refuses to
// replace, so nothing is ever put over a file another writer left. Gives false when a file written
// meanwhile was kept; other failures put the blank read back.
Result<bool> replace_blank_read(const platform::Location& file, const DecisionFileRead& read, std::string_view bytes) {
  const auto folder = platform::open_folder_through_door(file.parent_path(), true);
  if (!folder) return std::unexpected(CoreError::io(file.parent_path().shown_string(), folder.error()));
  const std::string name = file.filename().native();
  const platform::Location target = *folder / name;
  const std::string aside_name = platform::random_temporary_name("." + name + ".read-");
  const platform::Location aside = *folder / aside_name;
  // The operation's change journal knows the two names as the root names them.
  const platform::Location aside_from_root = file.parent_path() / aside_name;
  const auto journal_failure = [&](std::error_code error) {
    return std::unexpected(CoreError::io(file.shown_string(), error));
  };
  const auto write_if_free = [&]() -> Result<bool> {
    // Named from the root, as every write of the operation is, so that its transaction knows it for its own.
    const Result<void> written = platform::write_whole_file(file, bytes, platform::AtomicWriteOptions{});
    if (written) return true;
    const auto source = written.error().source();
    if (source == platform::IoFailure::output_exists) return false;
    return std::unexpected(written.error());
  };
  if (!read.identity) return write_if_free();
  if (const auto error = platform::note_rename_beneath(file, aside_from_root)) return journal_failure(error);
  if (const auto error = platform::rename_through_door(target, aside, RENAME_NOREPLACE)) {
    // Deleted meanwhile: the name is free for a blank, as it was for the review of a missing file.
    if (error == std::errc::no_such_file_or_directory) return write_if_free();
    return std::unexpected(CoreError::io(target.shown_string(), error));
  }
  const auto moved = read_decision_file_blank(aside);
  const bool same = moved && moved->blank && moved->identity == read.identity;
  if (!same) {
    // Another hand's file: back under its name, unless a third was written there since; then both are
    // kept, that one beside under the name it was moved to. It stays that hand's: the journal only
    // learns that the name aside is free again.
    if (const auto error = platform::note_removal_beneath(aside_from_root)) return journal_failure(error);
    const auto error = platform::rename_through_door(aside, target, RENAME_NOREPLACE);
    if (error && error != std::errc::file_exists) return std::unexpected(CoreError::io(target.shown_string(), error));
    return false;
  }
  const Result<bool> written = write_if_free();
  if (written && *written) {
    if (!platform::note_removal_beneath(aside_from_root)) (void)platform::remove_file_through_door(aside);
    return true;
  }
  // Nothing was put there, or another hand's file was: the blank read goes back, or stays beside it.
  if (platform::note_rename_beneath(aside_from_root, file)) return written;
  if (platform::rename_through_door(aside, target, RENAME_NOREPLACE) &&
      !platform::note_removal_beneath(aside_from_root))
    (void)platform::remove_file_through_door(aside);
  return written;
}

// The review offers what the project recorded last, so that an approval made by option values, by
// approving every plate or from a file kept elsewhere is offered again after a change instead of a
// blank whose approval can only fail. A decision that selected values fills the decision file; the
// approval of every plate, which no decision file can hold, is named with its command.
Result<void> review_thresholds(const platform::OpenFolder& root, bool replace, StageOperation& operation) {
  const platform::Location blank = registered_artifact_path(root, ArtifactKind::ThresholdSelection);
  // Replacing is for a blank that went astray, never for a decision the user wrote into it. The
  // refused operation marks the stage failed, so the approval named is the forced one `big next`
  // prints next.
  const std::optional<DecisionFileRead> read =
      replace ? std::optional(TARVIX_TRY(read_decision_file_blank(blank))) : std::nullopt;
  if (read && !read->blank)
    return std::unexpected(CoreError::invalid_configuration(
        canonical_in_message(blank) + " holds a threshold decision, which a review does not replace; approve it "
        "with " + threshold_approval_line(root, "tarvix --force big") + ", or delete the file for a fresh blank one"));
  const std::optional<RecordedThresholdOffer> offer = recorded_threshold_offer(root);
  const bool prefilled = offer && !offer->approve_all;
  const std::string bytes = prefilled ? threshold_values_text(offer->values) : "{}\n";
  bool written = true;
  if (read) {
    platform::reach_pause_point("blank-decision-read", blank.shown_string());
    written = TARVIX_TRY(replace_blank_read(blank, *read, bytes));
  } else {
    TARVIX_TRY(platform::write_file_no_clobber(blank, bytes, false));
  }
  const std::string recorded =
      canonical_in_message(registered_artifact_path(root, ArtifactKind::ThresholdDecisionFile));
  std::string decision_line = "blank decision file: " + canonical_in_message(blank);
  if (!written) {
    // A decision saved while the review ran is the user's: it stays, and the review says so.
    decision_line = canonical_in_message(blank) + " was written while the review ran and is kept, not replaced; "
                    "approve it with " + threshold_approval_line(root, "tarvix --force big");
  } else if (prefilled) {
    decision_line = "decision file, prefilled from the decision recorded in " + recorded + ": " +
                    canonical_in_message(blank);
  } else if (offer) {
    decision_line += "\nthe decision recorded in " + recorded + " approved every plate; approve it again with " +
                     threshold_approve_all_line(root, "tarvix --force big");
  }
  return operation.emit_operation_info_message(
      "suggestions: " + canonical_in_message(registered_artifact_path(root, ArtifactKind::ThresholdSuggestions)) +
      "\nQC summary and component states: " +
      canonical_in_message(registered_artifact_path(root, {ArtifactKind::QcSummary, Branch::original})) + "\n" +
      decision_line);
}

// The values the approval rests on and, when a file gave them, where that file was read (beneath the
// root when it lies inside) and the hash of its bytes.
struct SelectedValues {
  ThresholdValues values;
  std::optional<core::ManifestInputDigest> file;
  std::optional<platform::Location> place;
};

// The decision file is entered as the command takes it, then read and recorded at the place it
// reached (relative to the root when it lies inside), whatever a link on the way says by the commit.
// One that cannot be entered fails with its path: the typed text is never read instead.
Result<SelectedValues> selected_values(const platform::OpenFolder& root, const ThresholdApproval& approval) {
  if (!approval.apply) return SelectedValues{approval.values, std::nullopt, std::nullopt};
  const platform::Location place = TARVIX_TRY(enter_input_path(root, *approval.apply));
  ThresholdValuesFile file = TARVIX_TRY(read_threshold_values_file(place));
  return SelectedValues{file.values, core::ManifestInputDigest{place.shown(), std::move(file.file_hash), file.opened},
                        place};
}

Result<void> require_enabled_components(const core::ThresholdDecision& decision,
                                        const core::QcComponentConfig& components) {
  for (const core::ThresholdCriterion& criterion : decision.criteria) {
    if (!core::qc_metric_component_enabled(components, criterion.metric))
      return std::unexpected(CoreError::invalid_configuration("threshold criterion " +
                                                              std::string(core::debug_qc_metric(criterion.metric)) +
                                                              " requires a disabled QC component"));
  }
  return {};
}

// The original branch's sources as the approval decodes them, each hashed while it was read: the
// decision names those hashes and the commit records them, stamped as read, so both vouch for the very
// bytes the curation was made from.
struct OriginalSources {
  core::ImportedDataset imported;
  core::NormalizedDataset normalized;
  core::QcComponentsResult qc;
  LineageSourceHashes lineage;
  std::vector<core::ManifestInputDigest> digests;
};

Result<OriginalSources> read_original_sources(const platform::OpenFolder& root, OperationStageRun& operation) {
  const auto read = [&](auto&& reader) {
    return run_with_stage_adapter(operation, ProjectStage::thresholds, std::forward<decltype(reader)>(reader));
  };
  OriginalSources sources;
  LineageSourceHashes& lineage = sources.lineage;
  lineage.imported_path = registered_artifact_path(root, ArtifactKind::ImportedCache);
  lineage.normalized_path = registered_artifact_path(root, {ArtifactKind::NormalizedCache, Branch::original});
  lineage.qc_summary_path = registered_artifact_path(root, {ArtifactKind::QcSummary, Branch::original});
  core::HashedNormalizedDataset normalized = TARVIX_TRY(read([&](const core::AnalysisContext& analysis) {
    return core::read_hashed_normalized_dataset_cache_with_progress(lineage.normalized_path, analysis);
  }));
  core::HashedImportedDataset imported = TARVIX_TRY(read([&](const core::AnalysisContext& analysis) {
    return core::read_hashed_imported_dataset_cache_with_progress(lineage.imported_path, analysis);
  }));
  core::HashedResult<core::QcComponentsResult> qc = TARVIX_TRY(core::read_hashed_qc_result_file(lineage.qc_summary_path));
  lineage.imported_hash = imported.file_hash;
  lineage.normalized_hash = normalized.file_hash;
  lineage.qc_summary_hash = qc.digest.file_hash;
  sources.digests = {{lineage.imported_path.shown(), std::move(imported.file_hash), imported.opened},
                     {lineage.normalized_path.shown(), std::move(normalized.file_hash), normalized.opened},
                     {lineage.qc_summary_path.shown(), std::move(qc.digest.file_hash), qc.digest.opened}};
  sources.imported = std::move(imported.dataset);
  sources.normalized = std::move(normalized.dataset);
  sources.qc = std::move(qc.record);
  return sources;
}

// The QC summary the decision is judged on must come from the current original dataset under the
// project's present component switches.
Result<void> require_current_qc_summary(const OriginalSources& sources, const core::QcComponentConfig& components) {
  if (sources.qc.source_hash != sources.lineage.normalized_hash || !(sources.qc.components == components))
    return std::unexpected(
        CoreError::invalid_configuration("original QC component state or normalized source needs updating"));
  return {};
}

core::ThresholdDecision build_decision(const ThresholdApproval& approval, const SelectedValues& selected,
                                       const StageRun& run, const LineageSourceHashes& lineage) {
  core::ThresholdDecision decision;
  decision.schema_version = 1;
  decision.mode = approval.approve_all ? core::ThresholdDecisionMode::approve_all : core::ThresholdDecisionMode::thresholds;
  decision.criteria = threshold_criteria_from_values(selected.values);
  decision.profile = run.config.profile;
  decision.source_imported_hash = lineage.imported_hash;
  decision.source_normalized_hash = lineage.normalized_hash;
  decision.source_qc_hash = lineage.qc_summary_hash;
  if (selected.file) decision.decision_file_hash = selected.file->file_hash;
  decision.created_unix_seconds = run.started_unix_seconds;
  return decision;
}

Result<void> preview_plan(const core::ExclusionPlan& plan, const core::ImportedDataset& imported,
                          OperationContext& context) {
  if (!plan.incomplete_z_qc.empty()) {
    TARVIX_TRY(emit_operation_message(
        context, EventSeverity::warning,
        "QC incomplete for " + std::to_string(plan.incomplete_z_qc.size()) +
            " plates: the Z criterion cannot exclude them. Other selected criteria still apply. Details are "
            "recorded in the exclusion plan."));
  }
  const std::uint64_t excluded = count_excluded_physical_plates(imported.data.plates, plan);
  const std::uint64_t total = imported.data.plates.size();
  return emit_operation_info_message(
      context, "decision preview: " + std::to_string(plan.plates.size()) + " plate decisions, " +
                   std::to_string(plan.conditions.size()) + " condition decisions; " + std::to_string(excluded) +
                   " of " + std::to_string(total) + " physical plates excluded (" + share_percent_text(excluded, total) +
                   "%)");
}

// Where every warning of the curation is kept: the renormalization's in the curated metadata, quality
// control's in the curated QC summary.
std::string curated_warning_records_text(const platform::OpenFolder& root) {
  return "all of them are listed under \"diagnostics\" in " +
         canonical_in_message(registered_artifact_path(root, {ArtifactKind::NormalizationMetadata, Branch::curated})) +
         ", except those of quality control, kept in " +
         canonical_in_message(registered_artifact_path(root, {ArtifactKind::QcSummary, Branch::curated}));
}

Result<void> approve_thresholds(const platform::OpenFolder& root, const ThresholdApproval& approval, const StageRun& run,
                                OperationStageRun& operation, OperationContext& context) {
  const SelectedValues selected = TARVIX_TRY(selected_values(root, approval));
  if (!approval.approve_all && threshold_criteria_from_values(selected.values).empty())
    return std::unexpected(CoreError::invalid_configuration(std::string(kNoSelectedThresholds)));
  TARVIX_TRY(operation.check_operation_cancellation());
  OriginalSources sources = TARVIX_TRY(read_original_sources(root, operation));
  const LineageSourceHashes& lineage = sources.lineage;
  const core::ImportedDataset& imported = sources.imported;
  const core::QcComponentsResult& qc = sources.qc;

  const core::ThresholdDecision decision = build_decision(approval, selected, run, lineage);
  TARVIX_TRY(core::validate_threshold_decision(decision));
  ProjectConfig config = run.config;
  TARVIX_TRY(require_enabled_components(decision, config.qc_components));
  TARVIX_TRY(require_current_qc_summary(sources, config.qc_components));
  if (decision.mode == core::ThresholdDecisionMode::thresholds)
    TARVIX_TRY(report_threshold_selection_losses(selected.values, qc, operation));

  // Everything is checked: from here on the approval writes.
  const platform::Location decision_path = registered_artifact_path(root, ArtifactKind::ThresholdDecisionFile);
  const std::string decision_bytes = TARVIX_TRY(core::write_threshold_decision_json(decision));
  TARVIX_TRY(platform::write_file_no_clobber(decision_path, decision_bytes, run.replace));
  // The recorded hash is that of the bytes as they lie on disk, stamped from the descriptor it read.
  const core::FileDigest decision_digest = TARVIX_TRY(core::hash_file_as_opened(decision_path, core::AnalysisContext{}));
  const std::string& decision_hash = decision_digest.sha256;
  config.threshold_decision_hash = decision_hash;
  TARVIX_TRY(write_project_config_file(root, config));
  const core::ExclusionPlan plan = TARVIX_TRY(core::derive_exclusion_plan(decision, qc, decision_hash));
  TARVIX_TRY(preview_plan(plan, imported, context));

  const CurationOutcome curation = TARVIX_TRY(
      apply_threshold_decision(CurationInputs{root, config, imported, sources.normalized, decision, plan, lineage},
                               run.replace, operation));

  std::vector<platform::Location> extra_inputs{decision_path};
  std::vector<core::ManifestInputDigest> decoded = std::move(sources.digests);
  decoded.push_back({decision_path.shown(), decision_hash, decision_digest.opened});
  if (selected.file) {
    decoded.push_back(*selected.file);
    extra_inputs.push_back(*selected.place);
  }
  TARVIX_TRY(operation.check_operation_cancellation());
  std::vector<platform::Location> outputs{decision_path};
  outputs.insert(outputs.end(), curation.outputs.begin(), curation.outputs.end());
  TARVIX_TRY(commit_stage_outputs(run, config, extra_inputs, outputs, curation.counts, decoded, curation.superseded,
                                  curation.written));
  TARVIX_TRY(curation.warnings.emit(context, curated_warning_records_text(root)));
  return emit_operation_info_message(
      context, "thresholds applied; curated dataset retains " + std::to_string(curation.retained_plate_count) +
                   " plates and " + std::to_string(curation.retained_observation_count) +
                   " observations\ngene map: " +
                   canonical_in_message(registered_artifact_path(root, ArtifactKind::GeneMapInput)));
}

}  // namespace

Result<void> run_thresholds_stage(const platform::OpenFolder& root, const ThresholdApproval& approval, bool replace,
                                  const std::shared_ptr<OperationContext>& context) {
  OperationStageRun operation(context);
  const StageRun run = TARVIX_TRY(begin_stage_run(root, ProjectStage::thresholds, replace, operation));
  if (is_review(approval)) return review_thresholds(root, replace, operation);
  return approve_thresholds(root, approval, run, operation, *context);
}

}  // namespace tarvix::project
