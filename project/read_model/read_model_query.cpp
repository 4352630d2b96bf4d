/*
 * Answers read-model queries about a project on disk. run_read_model_query visits the query
 * variant, and the matching QueryRunner overload gathers what it needs, checks the request and
 * hands over to a builder. Where an answer depends on a stage, the config is loaded only through a
 * check that this stage is current. Each overload stops at its first failure, so the order of its
 * steps also decides which error the caller sees. The runner holds nothing but a reference to the
 * project, and no state passes from one query to the next here.
 */
#include "project/read_model/read_model_query.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/qc_records/qc_result_file.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/project_check.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/read_model/reproducibility_density.hpp"
#include "project/read_model/view_cache.hpp"

namespace tarvix::project {
namespace {

// Looked up by the variant's index, so the order must be that of QueryResult's alternatives: index
// 2 is "threshold_preview", index 7 "qc_summary". A surplus name does not compile, but a missing
// one leaves an empty name at the end, and a wrong order goes unnoticed by the compiler.
constexpr std::array<std::string_view, std::variant_size_v<QueryResult>> kResultKindNames = {
    "snapshot",  "check",      "threshold_preview",       "curation_summary", "prepare_preview", "artifact_page",
    "histogram", "qc_summary", "qc_threshold_loss", "reproducibility_density", "cosine_density", "comparison_plot",
};
// Compares only the number of alternatives: adding a query without a result, or the reverse, stops
// the build.
static_assert(std::variant_size_v<ReadModelQuery> == std::variant_size_v<QueryResult>);

// Both bounds inclusive; the message's "{}" becomes the upper bound.
Result<void> check_range(std::uint64_t value, std::uint64_t lowest, std::uint64_t highest, std::string_view message) {
  if (value >= lowest && value <= highest) return {};
  std::string text(message);
  // The message must contain "{}", or find returns npos and replace throws std::out_of_range. If
  // highest were 500, "between 1 and {}" would become "between 1 and 500". The lower bound is
  // plain text in the message, so it has to be changed together with the argument.
  text.replace(text.find("{}"), 2, std::to_string(highest));
  return std::unexpected(CoreError::invalid_configuration(std::move(text)));
}

// The loaded project file, once `stage` and every stage before it are current.
Result<ProjectConfig> load_config_with_current_stage(const platform::OpenFolder& root, ProjectStage stage,
                                                     std::string_view stale_message) {
  ProjectConfig config = TARVIX_TRY(load_project_config(root));
  // The config comes first because the stages are judged against it. A check that cannot be
  // carried out returns its own error; only a completed check that says no gives stale_message.
  const bool current = TARVIX_TRY(stages_current_through(root, stage, config));
  if (!current) return std::unexpected(CoreError::invalid_configuration(std::string(stale_message)));
  return config;
}

struct QueryRunner {
  const ResolvedProject& project;

  Result<QueryResult> operator()(const query::Status&) const {
    ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot_with_recovery_note(project));
    return SnapshotAnswer{std::move(snapshot)};
  }

  Result<QueryResult> operator()(const query::Check& check) const {
    // The revision is taken before the check reads what it vouches for; the report is built from the
    // stages as the check judged them, each recorded file read once.
    // A failed check is still the failure reported first.
    Result<std::string> taken = compute_project_revision(project.root);
    const std::vector<StageEvaluation> evaluated =
        TARVIX_TRY(validate_and_evaluate_project_stages(project.root, check.deep));
    const std::string revision = TARVIX_TRY(std::move(taken));
    ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot(project.root, check.deep, &evaluated, &revision));
    return CheckAnswer{std::move(snapshot)};
  }

  Result<QueryResult> operator()(const query::ThresholdPreview& preview) const {
    // Taken before the config and the stage data are read. If the project changes in between, the
    // answer carries the older revision, not one newer than its data.
    std::string revision = TARVIX_TRY(compute_project_revision(project.root));
    const ProjectConfig config = TARVIX_TRY(
        load_config_with_current_stage(project.root, ProjectStage::normalize, "normalize stage is missing or stale"));
    ThresholdPreview answer =
        TARVIX_TRY(build_threshold_preview(project.root, config, preview.thresholds, std::move(revision)));
    return answer;
  }

  Result<QueryResult> operator()(const query::CurationSummary&) const {
    std::string revision = TARVIX_TRY(compute_project_revision(project.root));
    // The config is dropped on purpose; the call is here for its check that curation is current.
    TARVIX_TRY(load_config_with_current_stage(project.root, ProjectStage::thresholds,
                                              "curation is missing or stale; apply thresholds to update it"));
    CurationSummary answer = TARVIX_TRY(build_curation_summary(project.root, std::move(revision)));
    return answer;
  }

  // The request's own paths, entered where they lead; the project's records play no part.
  Result<QueryResult> operator()(const query::PreparePreview& preview) const {
    PreparePreview answer = TARVIX_TRY(preview_prepare_inputs(project.root, preview.request));
    return answer;
  }

  Result<QueryResult> operator()(const query::ArtifactPage& page) const {
    const ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot_with_recovery_note(project));
    // Comes after the snapshot, so a project that cannot be read is reported ahead of a bad limit.
    TARVIX_TRY(check_range(page.limit, 1, kMaxArtifactPageLimit, "artifact page limit must be between 1 and {}"));
    ArtifactPage answer = TARVIX_TRY(build_artifact_page(project.root, snapshot.artifacts, {page.artifact_id, page.filter, page.offset, page.limit}));
    return answer;
  }

  // The histogram finds the artifact and checks its file type before it checks the bins.
  Result<QueryResult> operator()(const query::Histogram& histogram) const {
    const ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot_with_recovery_note(project));
    HistogramView answer = TARVIX_TRY(build_histogram_view(project.root, snapshot.artifacts, histogram.artifact_id, histogram.field, histogram.bins));
    return answer;
  }

  // Read straight from the stored file: neither the snapshot nor any stage's freshness is consulted.
  Result<QueryResult> operator()(const query::QcSummary& summary) const {
    // The path follows from the artifact kind and the branch alone; reading the file is the step
    // that can return a failure.
    const auto path = registered_artifact_path(project.root, ArtifactId(ArtifactKind::QcSummary, summary.branch));
    core::QcComponentsResult answer = TARVIX_TRY(core::read_qc_result_file(path));
    return answer;
  }

  Result<QueryResult> operator()(const query::QcThresholdLoss& loss) const {
    const ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot_with_recovery_note(project));
    const bool original = loss.branch == core::Branch::original;
    // The original branch needs only the stages through normalize, so its losses stay available
    // while curation is missing or stale. Any other branch requires the thresholds stage too. Just
    // one of the two loads runs.
    const ProjectConfig config = TARVIX_TRY(
        original ? load_config_with_current_stage(project.root, ProjectStage::normalize,
                                                  "normalize stage is missing or stale")
                 : load_config_with_current_stage(project.root, ProjectStage::thresholds,
                                                  "thresholds stage is missing or stale"));
    QcThresholdLossView answer =
        TARVIX_TRY(build_qc_threshold_loss_view(project.root, snapshot.revision, loss.branch, config));
    return answer;
  }

  Result<QueryResult> operator()(const query::ReproducibilityDensityPlot& density) const {
    const ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot_with_recovery_note(project));
    TARVIX_TRY(check_range(density.bins, kMinReproducibilityDensityBins, kMaxReproducibilityDensityBins,
                           "reproducibility-density bins must be between 8 and {}"));
    // Gates the cached lookup below: a stale thresholds stage is refused even if a density for
    // these bins is already cached. The config itself is not needed.
    TARVIX_TRY(load_config_with_current_stage(project.root, ProjectStage::thresholds,
                                              "thresholds stage is missing or stale"));
    core::ReproducibilityDensityView answer =
        TARVIX_TRY(query_cached_reproducibility_density(project.root, density.bins, snapshot.revision));
    return answer;
  }

  Result<QueryResult> operator()(const query::CosineDensity& density) const {
    const ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot_with_recovery_note(project));
    // Checked before the stage, so a bad point count is reported even when the compare stage is
    // stale.
    TARVIX_TRY(check_cosine_density_points(density.points));
    const ProjectConfig config = TARVIX_TRY(
        load_config_with_current_stage(project.root, ProjectStage::compare, "compare stage is missing or stale"));
    CosineDensityView answer = TARVIX_TRY(build_cosine_density_view(project.root, snapshot.revision, config,
                                                                    density.points, density.include_different_operons));
    return answer;
  }

  Result<QueryResult> operator()(const query::ComparisonPlot& plot) const {
    const ProjectSnapshot snapshot = TARVIX_TRY(build_project_snapshot_with_recovery_note(project));
    // Same order as for the cosine density: snapshot, request, stage, then the build.
    TARVIX_TRY(check_roc_curve_point_limit(plot.roc_points));
    const ProjectConfig config = TARVIX_TRY(
        load_config_with_current_stage(project.root, ProjectStage::compare, "compare stage is missing or stale"));
    ComparisonPlotView answer =
        TARVIX_TRY(build_comparison_plot_view(project.root, snapshot.revision, config, plot.roc_points));
    return answer;
  }
};

}  // namespace

// The result must hold a value: a variant left valueless by an exception has the index
// variant_npos, far outside the array.
std::string_view query_result_kind_name(const QueryResult& result) { return kResultKindNames[result.index()]; }

// The answer's kind is set by the type the chosen overload returns, not by the query's index.
Result<QueryResult> run_read_model_query(const ResolvedProject& project, const ReadModelQuery& query) {
  return std::visit(QueryRunner{project}, query);
}

}  // namespace tarvix::project
