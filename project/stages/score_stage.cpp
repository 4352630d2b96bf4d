/*
 * Scores the normalized dataset of the original and the curated branch, aggregates the scores into
 * gene profiles and commits the records of both as one stage. Both run_score_stage overloads lead
 * to run_score_stage_with, which begins the stage, obtains the gene map, sends each branch through
 * score_branch and then commits. Counts, output paths and digests gather across the branches, so
 * the commit has to follow the second one. A JSON export is split around that commit: its
 * destinations are checked before any scoring, while the profiles are held and published by a
 * callback that the caller runs afterwards.
 */
#include "project/stages/score_stage.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "core/domain/domain_json.hpp"
#include "core/gene_map/gene_map.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/native/native_table.hpp"
#include "core/native/profile_cache.hpp"
#include "core/score/gene_profiles.hpp"
#include "core/score/s_score_table.hpp"
#include "platform/buffered_file.hpp"
#include "platform/debug_text.hpp"
#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/memory.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/export/export_file.hpp"
#include "project/export/publication_outcome.hpp"
#include "project/read_model/export_policy.hpp"
#include "project/persistence/metadata_files.hpp"
#include "project/persistence/operation_stage_run.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/runtime/message_path.hpp"
#include "project/stages/stage_adapter.hpp"
#include "project/stages/stage_adapters.hpp"
#include "project/stages/stage_warnings.hpp"

namespace tarvix::project {

namespace {

namespace fs = std::filesystem;
using core::Branch;

// The order matters, because a run without the extended columns takes a prefix of this list. A new
// extended name belongs at the end, and a new base name before the last two together with a higher
// base count.
constexpr std::array<std::string_view, 13> kCoordinateScoreColumns = {
    "condition", "detail", "source_plate", "row",    "column",
    "score",     "unscaled_score", "u_exp", "u_cont", "n_exp",
    "n_cont",    "observed_experimental_replicates", "missing_reason"};
// The first 11 names end at n_cont; the remaining 13 - 11 = 2, observed_experimental_replicates
// and missing_reason, appear only when the run's configuration asks for extended columns.
constexpr std::size_t kBaseCoordinateScoreColumns = 11;

// The rows of a score run; a run without positions still names every column its settings give.
class CoordinateScoreRows final : public core::TableRows {
 public:
  // Keeps a reference to the run, which must outlive this object. The column span points into the
  // constant array above and stays valid by itself.
  explicit CoordinateScoreRows(const core::ScoreRun& run)
      : run_(run),
        columns_(std::span(kCoordinateScoreColumns)
                     .first(core::s_score_table_has_extended_columns(run.config) ? kCoordinateScoreColumns.size()
                                                                                  : kBaseCoordinateScoreColumns)) {}
  std::size_t size() const override { return run_.scores.size(); }
  void write_fields(std::size_t index, core::TableFieldSink& sink) const override {
    core::write_table_fields(sink, run_.scores[index]);
  }
  bool indefinite_later_rows() const override { return core::kIndefiniteLaterTableRows<core::PositionScore>; }
  std::span<const std::string_view> columns_without_rows() const override { return columns_; }

 private:
  const core::ScoreRun& run_;
  std::span<const std::string_view> columns_;
};

// The run's warnings as the user reads them: an IQR warning names the group it stands for and why that
// group has no score, which the warning kept in the metadata does not say.
std::vector<core::Diagnostic> warnings_as_shown(const core::ScoreRun& run, Branch branch) {
  // Works on a copy, because the run's own diagnostics are written to the metadata with their
  // original text. Entries are only reworded, never added or removed, so the indexes held by the
  // IQR warnings keep pointing at the right ones.
  std::vector<core::Diagnostic> shown = run.diagnostics;
  for (const core::IqrZeroWarning& warning : run.iqr_zero_warnings) {
    // The warning refers to its diagnostic by index. An index past the end, or one that leads to a
    // diagnostic with another code, is passed over, so no unrelated message gets the group's text.
    if (warning.diagnostic >= shown.size()) continue;
    core::Diagnostic& diagnostic = shown[warning.diagnostic];
    if (diagnostic.code != core::DiagnosticCode::SCORE_IQR_ZERO) continue;
    const core::ScoreGroupName& name = warning.group;
    diagnostic.message += " for condition " + debug_quote(name.condition) +
                          (name.detail ? " with detail " + debug_quote(*name.detail) : std::string()) +
                          " on source plate " + debug_quote(name.source_plate) + " in the " +
                          std::string(core::branch_name(branch)) + " branch: its unscaled scores there do not spread (as when it is the only condition left on "
                          "that source plate), so none of its positions there has a score";
  }
  return shown;
}

// Counters summed over both branches; the missing scores become the manifest's dropped observations.
struct ScoreCounts {
  std::uint64_t diagnostics = 0;
  std::uint64_t warnings = 0;
  std::uint64_t missing_scores = 0;
  StageWarnings shown;
  // Filled by score_branch rather than by add, since the plate names come from the dataset and not
  // from the score run. As a set it holds a plate found in both branches once.
  std::set<std::string, std::less<>> source_plates;

  // Call once for each branch's run; a second call with the same run would count it twice.
  // Warnings are a subset of diagnostics: a run with 5 diagnostics, 2 of them warnings, and 7
  // positions without a score adds 5, 2 and 7.
  void add(const core::ScoreRun& run, Branch branch) {
    for (const core::Diagnostic& diagnostic : run.diagnostics) {
      ++diagnostics;
      if (diagnostic.severity == core::DiagnosticSeverity::warning) ++warnings;
    }
    // The reworded copy is made only when there are IQR warnings. The counters above come from the
    // run's own list, which has the same length and severities.
    shown.note(run.iqr_zero_warnings.empty() ? run.diagnostics : warnings_as_shown(run, branch));
    for (const core::PositionScore& score : run.scores)
      if (!score.score) ++missing_scores;
  }
};

Result<platform::JsonValue> score_metadata_value(const core::ScoreRun& run, std::string_view gene_map_hash) {
  return platform::JsonValue(platform::JsonObject{
      {"diagnostics", TARVIX_TRY(core::diagnostics_to_json_value(run.diagnostics))},
      {"effective_configuration", core::serialize_s_score_config_value(run.config)},
      {"gene_map_hash", platform::JsonValue(std::string(gene_map_hash))},
  });
}

// Missing and non-finite values both become null, as JSON has no number for NaN or infinity. No
// value is left out, so each keeps its index: 1.5, none, NaN gives three elements, the last two
// null.
void write_profile_values(platform::JsonWriter& json, std::span<const std::optional<double>> values) {
  json.begin_array();
  for (const std::optional<double>& value : values) {
    if (value && std::isfinite(*value)) {
      json.number(*value);
    } else {
      json.null();
    }
  }
  json.end_array();
}

// Streams the export document through `drain`, which takes the text written so far; the first failed
// drain ends the document.
std::error_code write_profile_export_document(const core::ProfileSet& profiles,
                                              const std::function<std::error_code(platform::JsonWriter&)>& drain) {
  // One writer serves the whole document, so the nesting carries over from one drain to the next.
  // The keys come in the order columns, positions, genes.
  platform::JsonWriter json(platform::JsonWriterOptions{platform::JsonLayout::compact,
                                                        JsonNumberStyle::generic});
  json.begin_object();
  json.key("columns");
  json.begin_array();
  for (const core::ProfileColumn& column : profiles.columns) {
    json.begin_object();
    json.key("index");
    json.unsigned_integer(column.index);
    json.key("condition");
    json.string(column.condition);
    json.key("detail");
    core::write_optional_text(json, column.detail);
    json.end_object();
  }
  json.end_array();
  if (auto error = drain(json)) return error;

  json.key("positions");
  json.begin_array();
  for (const core::PositionProfile& position : profiles.positions) {
    json.begin_object();
    json.key("gene");
    json.string(position.gene);
    json.key("source_plate");
    json.string(position.source_plate);
    json.key("coordinate");
    core::write_coordinate(json, core::Coordinate{position.row, position.column});
    json.key("values");
    write_profile_values(json, position.values);
    json.end_object();
    // Draining after each position, and below after each gene, keeps the text waiting in the
    // writer to about one entry, however large the profile set is. It also lets a write error stop
    // the loop early.
    if (auto error = drain(json)) return error;
  }
  json.end_array();

  json.key("genes");
  json.begin_array();
  for (const core::GeneProfile& gene : profiles.genes) {
    json.begin_object();
    json.key("gene");
    json.string(gene.gene);
    json.key("values");
    write_profile_values(json, gene.values);
    json.end_object();
    if (auto error = drain(json)) return error;
  }
  json.end_array();
  json.end_object();
  // Hands over the closing brackets. Success here means only that `drain` accepted the text; a
  // sink that buffers still has to be flushed by the caller.
  return drain(json);
}

// Gathers the document's small pieces into blocks for the file.
class BlockSink {
 public:
  explicit BlockSink(platform::ByteSink& file) : file_(file) { block_.reserve(kBlock); }
  // Copies the piece, so its text need not outlive the call. A block is written once it reaches
  // kBlock, and it may run past that size by part of the last piece, since pieces are not split.
  // Whatever stays below kBlock waits for a later add or for flush.
  std::error_code add(std::string_view piece) {
    block_.append(piece);
    return block_.size() >= kBlock ? flush() : std::error_code();
  }
  // Must be called once after the last add, or the tail of the document never reaches the file.
  // The block is emptied even when the write fails, so the same bytes are not sent twice.
  std::error_code flush() {
    const std::error_code error = file_.write(std::span(reinterpret_cast<const std::uint8_t*>(block_.data()), block_.size()));
    block_.clear();
    return error;
  }

 private:
  static constexpr std::size_t kBlock = platform::BufferedFileWriter::kTableBuffer;
  platform::ByteSink& file_;
  std::string block_;
};

CoreError profile_mismatch(core::AnalysisProfile scoring, Branch branch, core::AnalysisProfile dataset) {
  return CoreError::invalid_configuration("score profile " + std::string(core::debug_analysis_profile(scoring)) +
                                          " does not match " + std::string(core::branch_name(branch)) +
                                          " artifact profile " + std::string(core::debug_analysis_profile(dataset)));
}

// Names the metadata files of both branches, because the warnings it accompanies are gathered over
// both.
std::string score_warning_records_text(const platform::OpenFolder& root) {
  return "all of them are listed under \"diagnostics\" in " +
         canonical_in_message(score_metadata_path(root, Branch::original)) + " and " +
         canonical_in_message(score_metadata_path(root, Branch::curated));
}

// The source plates of the scored plates that the gene map leaves out: their positions are scored but
// belong to no gene, so no profile holds them. A warning names each.
Result<void> warn_unmapped_source_plates(const std::set<std::string, std::less<>>& scored,
                                         const std::vector<core::GeneMapEntry>& entries, OperationContext& context) {
  // Plates are matched by exact name, so a plate spelled differently in the map counts as
  // unmapped. Many entries share a source plate, and the set keeps each name once.
  std::set<std::string, std::less<>> mapped;
  for (const core::GeneMapEntry& entry : entries) mapped.insert(entry.source_plate);
  // The scored names are a sorted set, so the warnings come in name order, one for each plate,
  // even when the plate was scored in both branches. The first message that cannot be emitted ends
  // the loop with its error.
  for (const std::string& source_plate : scored) {
    if (mapped.contains(source_plate)) continue;
    TARVIX_TRY(emit_operation_message(
        context, EventSeverity::warning,
        "source plate `" + source_plate + "` has no gene map: its positions are scored but enter no gene profile; "
        "import its plate-information table with tarvix big import-gene-maps"));
  }
  return {};
}

std::string completion_text(const ScoreCounts& counts, const platform::OpenFolder& root) {
  return "scores and profiles complete: " + std::to_string(counts.diagnostics) + " diagnostics (" +
         std::to_string(counts.warnings) + " warnings), " + std::to_string(counts.missing_scores) +
         " missing scores\ncluster assignments: " +
         canonical_in_message(registered_artifact_path(root, ArtifactKind::ClusterInput));
}

// What the stage reads once and keeps for both branches.
struct ScoreInputs {
  platform::OpenFolder root;
  // These references lead to locals of run_score_stage_with: the stage's configuration, the layout
  // and the hash inside the gene map. The struct must therefore not outlive that call.
  const core::SScoreConfig& scoring;
  const core::GeneMapLayout& gene_map;
  const std::string& gene_map_hash;
  bool force;
};

// A branch's JSON export, checked before the commit and published after it.
struct PendingProfileExport {
  // Owns its destination and profiles outright, since it is used after the stage function has
  // returned and its locals are gone.
  ProfileExportDestination destination;
  core::ProfileSet profiles;
};

struct Scored {
  core::ScoreRun run;
  core::ProfileSet profiles;
};

// Scores the dataset and lets it go before the profiles are built: the scores hold all that the
// profiles and the records need. Its many plate blocks go back to the system rather than stay in the
// allocator, so the stage's peak is the scores with either the dataset or the profiles, never both.
// Nothing of a branch outlives it: the next branch decodes its dataset with the stage holding only the
// gene map.
Result<Scored> score_and_aggregate(core::NormalizedDataset dataset, const ScoreInputs& inputs,
                                   const core::AnalysisContext& context) {
  core::ScoreRun run = TARVIX_TRY(core::compute_s_scores(dataset, inputs.scoring, context));
  { const core::NormalizedDataset released = std::move(dataset); }
  // Has to come after the block above, whose end destroys the dataset: only memory already freed
  // can be handed back to the system. Aggregating needs the run and the gene map layout, not the
  // dataset.
  platform::return_free_heap_memory();
  core::ProfileSet profiles = TARVIX_TRY(core::aggregate_gene_profiles(run, inputs.gene_map, context));
  return Scored{std::move(run), std::move(profiles)};
}

// Scores one branch and writes its records (adding them and the digests taken while writing them to
// `outputs`); gives the digest of the dataset cache it decoded.
// With --export-json (a checked `destination`) the branch's profiles are kept for the export.
Result<core::ManifestInputDigest> score_branch(StageOperation& operation, const ScoreInputs& inputs, Branch branch,
                                               ScoreCounts& counts, WrittenScoreOutputs& outputs,
                                               const std::optional<ProfileExportDestination>& destination,
                                               std::vector<PendingProfileExport>& exports) {
  const std::string label(core::branch_name(branch));
  // Cancellation is looked at before the step is announced, so a cancelled operation does not
  // start decoding another dataset.
  TARVIX_TRY(operation.check_operation_cancellation());
  TARVIX_TRY(operation.emit_step_event_unless_cancelled(ProjectStage::score, "score_" + label,
                                                        "scoring " + label + " normalized dataset"));
  const platform::Location cache = registered_artifact_path(inputs.root, ArtifactId(ArtifactKind::NormalizedCache, branch));
  core::HashedNormalizedDataset dataset = TARVIX_TRY(
      run_with_stage_adapter(operation, ProjectStage::score, [&](const core::AnalysisContext& context) {
        return core::read_hashed_normalized_dataset_cache_with_progress(cache, context);
      }));
  // The plate names must be collected here, because the dataset is moved into score_and_aggregate
  // below and is gone afterwards.
  for (const core::Plate& plate : dataset.dataset.data.plates) counts.source_plates.insert(plate.key.source_plate.text);
  const core::AnalysisProfile dataset_profile = dataset.dataset.normalization.profile;
  // The configured profile must equal the one the dataset was normalized with. The check stands
  // before scoring, so a mismatch costs only the decoding and writes no records for this branch.
  if (inputs.scoring.profile != dataset_profile)
    return std::unexpected(profile_mismatch(inputs.scoring.profile, branch, dataset_profile));

  Scored scored =
      TARVIX_TRY(run_with_stage_adapter(operation, ProjectStage::score, [&](const core::AnalysisContext& context) {
        return score_and_aggregate(std::move(dataset.dataset), inputs, context);
      }));
  counts.add(scored.run, branch);

  // Needs the run and the profiles whole, so it must stay ahead of the line that moves the
  // profiles into `exports`.
  WrittenScoreOutputs written =
      TARVIX_TRY(run_with_stage_adapter(operation, ProjectStage::score, [&](const core::AnalysisContext& context) {
        return write_score_outputs(inputs.root, branch, scored.run, scored.profiles, inputs.gene_map_hash,
                                   inputs.force, context);
      }));
  // Appended to what the earlier branch left, since a single commit takes the outputs of both.
  outputs.paths.insert(outputs.paths.end(), written.paths.begin(), written.paths.end());
  std::move(written.digests.begin(), written.digests.end(), std::back_inserter(outputs.digests));
  // Without a destination the profiles are freed when this function returns; with one, those of
  // both branches stay in memory until the exports are published.
  if (destination) exports.push_back({*destination, std::move(scored.profiles)});
  // The hash and `opened` come from the read that produced the scored dataset, so the digest
  // describes the bytes actually used. Only the inner dataset was moved away above; these two
  // fields are still intact.
  return core::ManifestInputDigest{cache.shown(), std::move(dataset.file_hash), dataset.opened};
}

}  // namespace

platform::Location coordinate_scores_path(const platform::OpenFolder& root, Branch branch) {
  return registered_artifact_path(root, ArtifactId(ArtifactKind::CoordinateScores, branch));
}

platform::Location score_metadata_path(const platform::OpenFolder& root, Branch branch) {
  return registered_artifact_path(root, ArtifactId(ArtifactKind::ScoreMetadata, branch));
}

platform::Location profile_cache_path(const platform::OpenFolder& root, Branch branch) {
  return registered_artifact_path(root, ArtifactId(ArtifactKind::ProfileCache, branch));
}

// The file name is put together the same way in check_profile_export_destination, so a change to
// one must be made in the other.
platform::Location profile_export_path(const platform::OpenFolder& root, Branch branch) {
  return root / project_exports_folder() / (std::string(core::branch_name(branch)) + "-profiles.json");
}

// Writes the table, the metadata and the profile cache in that order and returns at the first
// failure. The result lists three paths but two digests, for the table and the cache, as the
// metadata writer gives back no hash. Over two branches that makes 6 paths and 4 digests.
Result<WrittenScoreOutputs> write_score_outputs(const platform::OpenFolder& root, Branch branch, const core::ScoreRun& run,
                                                const core::ProfileSet& profiles, std::string_view gene_map_hash,
                                                bool force, const core::AnalysisContext& context) {
  const platform::Location table = coordinate_scores_path(root, branch);
  const platform::Location metadata = score_metadata_path(root, branch);
  const platform::Location cache = profile_cache_path(root, branch);
  WrittenScoreOutputs written{{table, metadata, cache}, {}};

  std::string table_hash =
      TARVIX_TRY(core::write_hashed_table_rows(table, CoordinateScoreRows(run), force, context));
  written.digests.push_back(note_written_output(table, std::move(table_hash)));
  TARVIX_TRY(write_stage_metadata_json(metadata, force, TARVIX_TRY(score_metadata_value(run, gene_map_hash))));
  // The cache is written as an analysis step of its own. That step returns no value, so the digest
  // leaves it through `written`.
  TARVIX_TRY(run_own_analysis_step(context, core::AnalysisStep::write_cache, [&]() -> Result<void> {
    std::string cache_hash = TARVIX_TRY(core::write_hashed_profile_cache(cache, profiles, force));
    written.digests.push_back(note_written_output(cache, std::move(cache_hash)));
    return {};
  }));
  return written;
}

namespace {

// The stage after its gene map is read: `read_gene_map` reads it inside the stage, unless the caller
// already holds it.
Result<void> run_score_stage_with(const platform::OpenFolder& root, bool export_json, bool force,
                                  const std::shared_ptr<OperationContext>& context,
                                  std::optional<core::HashedGeneMap> gene_map_read, EarlierStages earlier,
                                  std::vector<CommittedExport>* after_commit) {
  // Refused before the stage begins: without a list to put the callback in, the stage would commit
  // and the requested export would be silently dropped.
  if (export_json && after_commit == nullptr)
    return std::unexpected(CoreError::internal_invariant("the score's JSON is published only after a commit"));
  OperationStageRun operation(context);
  const StageRun run = TARVIX_TRY(begin_stage_run(root, ProjectStage::score, force, operation, earlier));
  const ProjectConfig& config = run.config;
  // Each branch's JSON destination judged first, while the stage can still fail as a whole.
  std::map<Branch, ProfileExportDestination> destinations;
  // Both destinations are checked before either branch is scored, so an unusable one fails the
  // stage before the long work. Without an export the map stays empty, and the lookup in the
  // branch loop finds nothing.
  if (export_json) {
    for (const Branch branch : {Branch::original, Branch::curated})
      destinations.emplace(branch, TARVIX_TRY(check_profile_export_destination(root, branch, force)));
  }

  const platform::Location gene_map_path = registered_artifact_path(root, ArtifactKind::GeneMapInput);
  // Read once: the hash recorded is the hash of the bytes the entries came from.
  if (!gene_map_read) {
    gene_map_read = TARVIX_TRY(
        run_with_stage_adapter(operation, ProjectStage::score, [&](const core::AnalysisContext& analysis) {
          return core::read_gene_map_with_hash(gene_map_path, analysis);
        }));
  }
  const core::HashedGeneMap& gene_map = *gene_map_read;
  // Applies to a map handed in by the caller as well as to one read here. It stands before the
  // layout is built and before any dataset is decoded.
  if (gene_map.entries.empty())
    return std::unexpected(
        CoreError::invalid_configuration("gene map is empty; fill " + canonical_in_message(gene_map_path)));

  const core::GeneMapLayout layout(gene_map.entries);
  const ScoreInputs inputs{root, config.scoring, layout, gene_map.file_hash, force};
  ScoreCounts counts;
  WrittenScoreOutputs outputs;
  // The inputs as recorded in the manifest: the gene map first, then one dataset cache for each
  // branch as it is scored, 1 + 2 = 3 entries at the commit.
  std::vector<core::ManifestInputDigest> decoded{
      core::ManifestInputDigest{gene_map_path.shown(), gene_map.file_hash, gene_map.opened}};
  std::vector<PendingProfileExport> exports;
  // An error in either branch returns from here before the commit, so one branch is never
  // committed without the other.
  for (const Branch branch : {Branch::original, Branch::curated}) {
    std::optional<ProfileExportDestination> destination;
    if (const auto found = destinations.find(branch); found != destinations.end()) destination = found->second;
    decoded.push_back(TARVIX_TRY(score_branch(operation, inputs, branch, counts, outputs, destination, exports)));
  }

  // The last look at cancellation before the commit; a cancel seen here still ends the stage with
  // nothing committed.
  TARVIX_TRY(operation.check_operation_cancellation());
  TARVIX_TRY(commit_stage_outputs(run, config, {}, outputs.paths,
                                  StageCounts{counts.warnings, counts.diagnostics, counts.missing_scores}, decoded, {},
                                  outputs.digests));
  // The callback runs after this function has returned, so it captures `root` by value and takes
  // the exports over by move. It must not capture locals by reference, and its context arrives as
  // an argument.
  if (!exports.empty()) {
    after_commit->push_back([root, exports = std::move(exports), force](
                                const std::shared_ptr<OperationContext>& context) -> Result<std::vector<fs::path>> {
      // A new stage run is needed, because `operation` above no longer exists when the callback is
      // called.
      OperationStageRun publishing(context);
      std::vector<fs::path> published;
      // Exports are published in branch order, stopping at the first failure. If the second of two
      // fails, the error also names the first as newly exported; if the first fails, it also names
      // the second as left as it was.
      for (std::size_t index = 0; index < exports.size(); ++index) {
        const PendingProfileExport& pending = exports[index];
        if (auto written = publish_profile_export(publishing, root, pending.destination, pending.profiles, force);
            !written) {
          // The error says what became of its own file; the others are said here.
          CoreError error = written.error();
          for (const fs::path& path : published) error = said_with_publication(error, path, AtDestination::new_export);
          for (std::size_t later = index + 1; later < exports.size(); ++later)
            error = said_with_publication(error, exports[later].destination.entered.path, AtDestination::as_it_was);
          // The scores are already committed at this point, so the error is passed through
          // stage_changes_kept rather than returned as a plain stage failure.
          return std::unexpected(stage_changes_kept(error, ProjectStage::score));
        }
        published.push_back(pending.destination.entered.path);
      }
      return published;
    });
  }
  // Messages follow the commit, so a stage that fails before it never announces completion.
  // Unmapped plates come first, then the gathered warnings, then the summary.
  TARVIX_TRY(warn_unmapped_source_plates(counts.source_plates, gene_map.entries, *context));
  TARVIX_TRY(counts.shown.emit(*context, score_warning_records_text(root)));
  return emit_operation_info_message(*context, completion_text(counts, root));
}

}  // namespace

// Passing no gene map makes the stage read it from the project itself.
Result<void> run_score_stage(const platform::OpenFolder& root, bool export_json, bool force,
                             const std::shared_ptr<OperationContext>& context, EarlierStages earlier,
                             std::vector<CommittedExport>* after_commit) {
  return run_score_stage_with(root, export_json, force, context, std::nullopt, earlier, after_commit);
}

// For a caller that has already read the gene map: its entries and hash are used as given and the
// file is not read again. There is no list for callbacks here, so a true `export_json` ends in the
// internal-invariant error.
Result<void> run_score_stage(const platform::OpenFolder& root, bool export_json, bool force,
                             const std::shared_ptr<OperationContext>& context, core::HashedGeneMap gene_map,
                             EarlierStages earlier) {
  return run_score_stage_with(root, export_json, force, context, std::move(gene_map), earlier, nullptr);
}

Result<ProfileExportDestination> check_profile_export_destination(const platform::OpenFolder& root, Branch branch,
                                                                  bool force) {
  // Where the project's "exports" folder is or leads, judged as a destination the user typed there: a
  // shared folder outside serves it where it leads, one inside the project where it leads unless that
  // is a folder of the project's records.
  const std::string name = std::string(core::branch_name(branch)) + "-profiles.json";
  ExportDestination destination =
      TARVIX_TRY(enter_export_destination(root, root.path() / project_exports_folder() / name));
  // Judged here, while the stage can still fail as a whole; the publication judges it again.
  TARVIX_TRY(check_export_target_before_commit(root, destination, force));
  return ProfileExportDestination{std::move(destination)};
}

// Streams the document through a BlockSink and flushes the remainder at the end. `shown` serves
// only to name the file in an error. A failed write skips the flush, so the first error is the one
// reported.
Result<void> write_profile_export_json(const core::ProfileSet& profiles, platform::ByteSink& file,
                                       const fs::path& shown) {
  BlockSink blocks(file);
  const auto drain = [&](platform::JsonWriter& json) { return blocks.add(json.take_output()); };
  std::error_code error = write_profile_export_document(profiles, drain);
  if (!error) error = blocks.flush();
  if (error) return std::unexpected(CoreError::io(shown.native(), error));
  return {};
}

Result<void> publish_profile_export(StageOperation& operation, const platform::OpenFolder& root,
                                    const ProfileExportDestination& destination, const core::ProfileSet& profiles,
                                    bool force) {
  const fs::path& shown = destination.entered.path;
  // Captures by reference, which holds because the writer uses it only within this call. The
  // document is generated from the profiles while the file is written, not built in memory first.
  const auto bytes = [&](platform::ByteSink& file) { return write_profile_export_json(profiles, file, shown); };
  // The held target stays in scope until the write below has returned, so the place that was
  // judged is the place written to.
  const HeldExportTarget held = TARVIX_TRY(hold_export_target(root, destination.entered));
  // Outside the project the publication is recorded, so that what a kill leaves there is named.
  const bool outside = destination.entered.place.folder() == nullptr;
  return write_stage_export_with_progress(operation, ProjectStage::score, held.place, shown, force,
                                          outside ? &root : nullptr, bytes);
}

}  // namespace tarvix::project
