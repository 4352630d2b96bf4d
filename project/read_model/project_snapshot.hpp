// The status snapshot of a guided project: its resolved calculation settings, identity and revision,
// what its inputs hold, one row per stage with its state as the user should see it, the records the
// committed stages list, at most one suggested next step, the operation now running, an integrity
// verdict, the normalize stage's component states and the deviations from the compatibility profile.
// Built on demand from the project's records and never stored. Reading takes no lock and writes
// nothing; files read while an operation moves its outputs into place may belong to different moments.
// Thread-safety: stateless functions. A snapshot does its independent reads side by side on the shared
// worker pool; what it reports does not depend on which read finishes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/domain/diagnostic.hpp"
#include "core/settings/analysis_profile.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/runtime/project_stage.hpp"
#include "project/runtime/operation_event.hpp"

namespace tarvix::project {

// An opened project: the handle of its root (opened once; every call on a project file is made
// beneath it), the number of abandoned transactions restored while it was opened, and the warnings
// naming what that recovery moved into quarantine.
class ResolvedProject {
 public:
  // Opens `resolved_root` (absolute, every link resolved). Fails with the system's error when the
  // folder cannot be opened.
  static std::expected<ResolvedProject, std::error_code> open(const std::filesystem::path& resolved_root);

  platform::OpenFolder root;
  std::size_t restored_transactions = 0;
  std::vector<std::string> recovery_warnings{};

 private:
  explicit ResolvedProject(platform::OpenFolder opened) : root(std::move(opened)) {}
};

struct CalculationSettings {
  core::AnalysisProfile profile = core::AnalysisProfile::quorvane_compatible_v1;
  bool check_all_replicates = false;
  bool use_available_replicates = false;
  bool respect_batch_grouping = false;
  bool retain_untestable_replicates = false;
  bool count_available_replicates = false;
  bool report_unassessed_z = false;
  bool require_informative_z = false;
  std::uint8_t minimum_z_coverage_percent = 100;
  std::uint64_t minimum_experimental_replicates = 1;
  friend bool operator==(const CalculationSettings&, const CalculationSettings&) = default;
};

// The settings a profile means when the project fixes nothing (core::set_profile_fix_defaults).
CalculationSettings default_calculation_settings(core::AnalysisProfile profile);

struct InputSummary {
  std::vector<std::string> source_plates;  // distinct, ascending bytewise
  std::string phenotype;
  std::uint64_t plate_count = 0;
  std::uint64_t source_file_count = 0;
  std::uint64_t gene_map_rows = 0;
  std::uint64_t cluster_assignments = 0;
  friend bool operator==(const InputSummary&, const InputSummary&) = default;
};

struct StageStatus {
  ProjectStage stage = ProjectStage::prepare;
  StageState state = StageState::not_ready;
  std::filesystem::path manifest;
  core::AnalysisProfile profile = core::AnalysisProfile::quorvane_compatible_v1;
  std::optional<std::string> configuration_hash;
  std::vector<std::filesystem::path> artifact_paths;
  std::optional<std::string> reason;
  bool downstream_stale = false;
  std::optional<std::uint64_t> completed_unix_seconds;
  friend bool operator==(const StageStatus&, const StageStatus&) = default;
};

struct ArtifactStatus {
  std::string id;
  std::string logical_name;
  std::filesystem::path path;
  ProjectStage stage = ProjectStage::prepare;
  std::optional<std::string> branch;
  core::AnalysisProfile profile = core::AnalysisProfile::quorvane_compatible_v1;
  std::string revision;
  bool valid = false;
  bool stale = false;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> content_hash;
  std::optional<std::uint64_t> row_count;
  std::optional<std::uint64_t> column_count;
  friend bool operator==(const ArtifactStatus&, const ArtifactStatus&) = default;
};

struct NextAction {
  ProjectCommand command = ProjectCommand::prepare;
  std::string label;
  bool enabled = false;
  std::optional<std::string> reason;
  std::optional<std::filesystem::path> required_path;
  bool requires_approval = false;
  bool requires_force = false;
  friend bool operator==(const NextAction&, const NextAction&) = default;
};

struct ProjectSnapshot {
  CalculationSettings calculation_settings;
  std::filesystem::path project_root;
  std::string project_id;
  std::string revision;
  std::string tarvix_version;
  core::AnalysisProfile profile = core::AnalysisProfile::quorvane_compatible_v1;
  InputSummary input_summary;
  std::vector<StageStatus> stages;
  std::vector<ArtifactStatus> artifacts;
  std::vector<core::Diagnostic> diagnostics;
  std::vector<NextAction> next_actions;
  std::optional<OperationEvent> active_operation;
  bool integrity_ok = true;
  std::map<std::string, std::string> normalize_component_states;
  std::vector<std::string> compatibility_deviations;
  friend bool operator==(const ProjectSnapshot&, const ProjectSnapshot&) = default;
};

// Fails, with the first error in this order and no partial snapshot, when the project file, the
// revision, the stage evaluation (`deep` rehashes every examined stage's files), the runtime status,
// the normalize component hashes or an existing normalize manifest cannot be read; a missing or
// unreadable input record, table or artifact only gives an empty list, a zero count or no value.
// With `evaluated`, the stages are not evaluated again: the caller evaluated them (rehashing when
// `deep`) after its last change to the project's records; with `revision`, the revision is not computed again:
// the caller computed it after that change.
Result<ProjectSnapshot> build_project_snapshot(const platform::OpenFolder& root, bool deep,
                                               const std::vector<StageEvaluation>* evaluated = nullptr,
                                               const std::string* revision = nullptr);
// The snapshot of the resolved root without rehashing, plus the recovery diagnostics below.
Result<ProjectSnapshot> build_project_snapshot_with_recovery_note(const ResolvedProject& project,
                                                                  const std::vector<StageEvaluation>* evaluated = nullptr,
                                                                  const std::string* revision = nullptr);
// What opening the project recovered, as RUNTIME_RECOVERY warnings: "restored {} abandoned operation
// transaction(s) to the last committed project state" when any were restored, then each of the
// recovery's warnings naming what it moved into quarantine.
std::vector<core::Diagnostic> recovery_diagnostics(std::size_t restored_transactions,
                                                   const std::vector<std::string>& recovery_warnings);

// The snapshot's next actions alone, as the snapshot would give them: reads the project file, the
// stage evaluation without rehashing and the runtime status, and none of the records, tables and
// inputs the rest of the snapshot summarises. Fails where those reads fail.
Result<std::vector<NextAction>> build_next_actions(const platform::OpenFolder& root);

// The data rows of a table file (native, JSON array or delimited text by extension); 0 when it cannot
// be opened, the rows read so far when a row cannot be read. Never fails.
std::uint64_t count_table_rows(const platform::Location& path);

// The parts of the build, each failing in no case: the five rows from the evaluations (a stage on
// which the last ended operation failed shows failed unless complete), the one action of the first
// row not complete, and the records the stage manifests list, sorted by path with duplicates dropped.
std::vector<StageStatus> build_stage_rows(const std::vector<StageEvaluation>& evaluations,
                                          const std::optional<OperationEvent>& last_operation,
                                          core::AnalysisProfile profile, const platform::OpenFolder& root);
std::vector<NextAction> choose_next_action(const std::vector<StageStatus>& rows, const platform::OpenFolder& root);
std::vector<ArtifactStatus> build_artifact_rows(const std::vector<StageEvaluation>& evaluations,
                                                const std::vector<StageStatus>& rows, core::AnalysisProfile profile,
                                                const platform::OpenFolder& root);

}  // namespace tarvix::project
