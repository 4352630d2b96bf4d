#include "project/stages/prepare_stage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/domain/plate_key.hpp"
#include "core/domain/event.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/project_records.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/read_model/plate_discovery.hpp"
#include "project/runtime/message_path.hpp"

namespace tarvix::project {

using platform::display_path_canonical;
namespace {

namespace fs = std::filesystem;
using core::ManifestRecord;

// One long call of the stage under a progress adapter. Of several failures the one returned is the
// adapter's, then a cancellation found after the call, then the call's own.
template <typename Call>
auto run_under_progress_adapter(StageOperation& operation, Call&& call)
    -> decltype(call(std::declval<const core::AnalysisContext&>())) {
  TARVIX_TRY(operation.check_operation_cancellation());
  const auto adapter = operation.start_analysis_progress_adapter(ProjectStage::prepare);
  auto result = std::forward<Call>(call)(adapter->analysis_context());
  TARVIX_TRY(adapter->finish());
  TARVIX_TRY(operation.check_operation_cancellation());
  return result;
}

// The unmatched names are written for the user and the stage fails; the list is written again once
// the operation's rollback has removed it, so that the file the message names is there to inspect.
CoreError fail_on_unmatched_names(const platform::OpenFolder& root, std::vector<UnmatchedFile> unmatched,
                                  StageOperation& operation) {
  // The list is text: a name that is not UTF-8 cannot stand in it, and is named instead.
  for (const UnmatchedFile& file : unmatched)
    if (!is_valid_utf8(file.path.native()))
      return CoreError::metadata("filename is not UTF-8: " + platform::printed_path(file.path.native()));
  const platform::Location target = registered_artifact_path(root, ArtifactId(ArtifactKind::UnmatchedFiles));
  if (auto written = write_unmatched_file_records(target, unmatched); !written) return std::move(written).error();
  const std::size_t count = unmatched.size();
  operation.keep_record_after_rollback(
      [target, rows = std::move(unmatched)]() { return write_unmatched_file_records(target, rows); });
  return CoreError::metadata(fmt::format(
      "{} candidate filenames did not match the selected preset; inspect {} and use a manifest or custom regex", count,
      canonical_in_message(target)));
}

Result<std::vector<ManifestRecord>> discover_records(const platform::OpenFolder& root, const PrepareRequest& request,
                                                     std::span<const platform::Location> directories,
                                                     StageOperation& operation) {
  const bool collect_unmatched = request.filename_preset.has_value();
  DiscoveredPlateFiles found = TARVIX_TRY(run_under_progress_adapter(operation, [&](const core::AnalysisContext& context) {
    return discover_plate_files(request, collect_unmatched, context, &root, directories);
  }));
  if (found.records.empty() && found.unmatched.empty()) {
    return std::unexpected(CoreError::insufficient_data("no candidate plate files discovered"));
  }
  if (!found.unmatched.empty()) return std::unexpected(fail_on_unmatched_names(root, std::move(found.unmatched), operation));
  return std::move(found.records);
}

// A manifest without a plate record (the blank list of a new project, a table of its header alone)
// would leave a project prepared with nothing to import.
Result<std::vector<ManifestRecord>> read_manifest_records(const platform::OpenFolder& root, const platform::Location& manifest) {
  std::vector<ManifestRecord> records =
      TARVIX_TRY(core::read_plate_manifest_with_hash(manifest, core::PlateListBase{&root, false, nullptr})).records;
  if (records.empty()) {
    const std::string shown = manifest.folder() != nullptr ? platform::printed_path(manifest.shown().native())
                                                           : display_path_canonical(manifest.path());
    return std::unexpected(CoreError::insufficient_data("no plate records in the manifest " + shown));
  }
  return records;
}

// Every record's file by its canonical path, each entered where it lies (a manifest's rows were
// entered as it was read), and no plate identity twice.
Result<void> check_plate_records(const platform::OpenFolder& root, std::vector<ManifestRecord>& records,
                                 const core::AnalysisContext& context) {
  core::AnalysisProgress progress =
      core::start_analysis_progress(context, core::AnalysisStep::validate_input_files, records.size());
  std::set<core::PlateKey> seen;
  {
    core::ProgressBatch batch(progress, core::kItemBatchSize);
    for (ManifestRecord& record : records) {
      TARVIX_TRY(core::check_cancelled(context.cancel));
      if (!record.place) {
        const platform::Location place = TARVIX_TRY(enter_input_path(root, record.path));
        record.path = place.folder() != nullptr ? root.path() / place.path() : place.path();
        record.place = place;
      }
      auto key = core::plate_key(record);
      if (seen.contains(key)) {
        return std::unexpected(CoreError::metadata("duplicate plate identity: " + core::debug_plate_key(key)));
      }
      seen.insert(std::move(key));
      core::add_to_progress_batch(batch, 1);
    }
  }
  core::finish_analysis_progress(progress);
  return {};
}

// The plate list is text: a plate file whose path is not UTF-8 cannot be listed, and is named so that
// the user knows which file to rename.
Result<void> check_recordable_paths(std::span<const ManifestRecord> records) {
  for (const ManifestRecord& record : records)
    if (!is_valid_utf8(record.path.native()))
      return std::unexpected(CoreError::serialization(std::string(kPathNotUtf8Message) + ": " +
                                                      canonical_in_message(*record.place)));
  return {};
}

// The plate list replaces the placeholder of a project never prepared; once a prepare is committed,
// only with force.
bool plate_list_replaceable(const platform::OpenFolder& root, bool force) {
  if (force) return true;
  const auto committed = platform::entry_exists(stage_manifest_path(root, ProjectStage::prepare), true);
  return committed && !*committed;
}

}  // namespace

std::vector<platform::Location> collect_plate_file_paths(std::span<const ManifestRecord> records) {
  std::vector<platform::Location> paths;
  paths.reserve(records.size());
  for (const ManifestRecord& record : records) paths.push_back(core::plate_file_place(record));
  return paths;
}

Result<void> prepare_project_inputs(const platform::OpenFolder& root, const PrepareRequest& request, bool force,
                                    StageOperation& operation, std::optional<std::filesystem::path>* failed_manifest) {
  TARVIX_TRY(validate_prepare_request(request));
  // The manifest and input folders are entered once, as the command takes them, then read and
  // recorded by what they reached: whether each lies inside the root is decided there and nowhere
  // else, never from a path typed relative to the folder the command ran in. One that cannot be
  // entered fails the stage with its path (after the stage's own refusals): the typed text is never
  // read instead.
  const Result<EnteredPrepareRequest> entered = enter_prepare_request(root, request);
  const StageRun run = TARVIX_TRY(begin_stage_run(root, ProjectStage::prepare, force, operation));
  const EnteredPrepareRequest& taken = TARVIX_TRY(entered);

  const auto listed_records = [&]() -> Result<std::vector<ManifestRecord>> {
    std::vector<ManifestRecord> records =
        taken.manifest ? TARVIX_TRY(read_manifest_records(root, *taken.manifest))
                       : TARVIX_TRY(discover_records(root, taken.canonical, taken.input, operation));
    TARVIX_TRY(run_under_progress_adapter(
        operation, [&](const core::AnalysisContext& context) { return check_plate_records(root, records, context); }));
    return records;
  };
  auto listed = listed_records();
  if (!listed && taken.manifest && failed_manifest != nullptr && listed.error().kind() != ErrorKind::Cancelled)
    *failed_manifest = recorded_input_path(root, *taken.manifest);
  std::vector<ManifestRecord> records = TARVIX_TRY(std::move(listed));
  std::stable_sort(records.begin(), records.end(), [](const ManifestRecord& a, const ManifestRecord& b) {
    return core::compare_manifest_records(a, b) < 0;  // identities are unique by now: plate-key order
  });
  // Plate files inside the project are kept relative to its root, so that a copy reads its own.
  for (ManifestRecord& record : records) record.path = recorded_input_path(root, *record.place);
  TARVIX_TRY(check_recordable_paths(records));

  const platform::Location plate_list = registered_artifact_path(root, ArtifactId(ArtifactKind::PlateInputs));
  TARVIX_TRY(write_manifest_records(plate_list, records, plate_list_replaceable(root, force)));

  ProjectConfig config = run.config;
  config.filename_regex = request.filename_regex;
  config.filename_preset = request.filename_preset;
  config.prepare_request = recorded_prepare_request(root, taken);
  TARVIX_TRY(write_project_config_file(root, config));

  TARVIX_TRY(operation.check_operation_cancellation());
  const std::vector<platform::Location> plate_files = collect_plate_file_paths(records);
  TARVIX_TRY(commit_stage_outputs(run, config, plate_files, std::span(&plate_list, 1), StageCounts{}));
  return operation.emit_operation_info_message(fmt::format("prepared {} plates", records.size()));
}

}  // namespace tarvix::project
