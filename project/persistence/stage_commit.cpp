#include "project/persistence/stage_commit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/entered_folders.hpp"
#include "platform/path_destination.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/write_journal.hpp"
#include "platform/workers.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/stage_states.hpp"
#include "project/persistence/effective_configuration.hpp"
#include "project/persistence/plate_list.hpp"
#include "project/persistence/program_identity.hpp"
#include "project/persistence/project_folders.hpp"
#include "project/persistence/project_file.hpp"
#include "project/persistence/stage_currency.hpp"
#include "project/persistence/project_identity.hpp"
#include "project/runtime/project_boundary.hpp"

namespace tarvix::project {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kAcceptedOutputExtensions = {"json", "tarvix", "tarvixp", "tarvixb",
                                                                       "tarvixt"};

std::string_view precondition_text(ProjectStage stage) {
  switch (stage) {
    case ProjectStage::prepare: break;
    case ProjectStage::normalize: return "prepared inputs are missing or need updating";
    case ProjectStage::thresholds: return "normalize stage is missing or stale";
    case ProjectStage::score: return "approved thresholds stage is missing or stale";
    case ProjectStage::compare: return "score stage is missing or stale";
  }
  return {};
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The decoded input a stage handed over for each input, in the inputs' order; none for an input the
// commit hashes itself. Looked up through a map: a stage may record thousands of plate files.
std::vector<const core::ManifestInputDigest*> decoded_per_input(std::span<const platform::Location> inputs,
                                                                std::span<const core::ManifestInputDigest> decoded) {
  std::map<fs::path, const core::ManifestInputDigest*> by_path;
  for (const auto& digest : decoded) by_path.emplace(digest.path, &digest);
  std::vector<const core::ManifestInputDigest*> found_per_input;
  found_per_input.reserve(inputs.size());
  for (const platform::Location& input : inputs) {
    const auto found = by_path.find(input.shown());
    found_per_input.push_back(found == by_path.end() ? nullptr : found->second);
  }
  return found_per_input;
}

std::optional<std::uint64_t> total_bytes_to_hash(std::span<const FileStamp> input_stamps,
                                                 std::span<const FileStamp> output_stamps,
                                                 std::span<const core::ManifestInputDigest* const> decoded) {
  std::uint64_t total = 0;
  const auto add = [&total](std::uint64_t size) { return !__builtin_add_overflow(total, size, &total); };
  for (std::size_t i = 0; i < input_stamps.size(); ++i)
    if (decoded[i] == nullptr && !add(input_stamps[i].size)) return std::nullopt;
  for (const auto& stamp : output_stamps)
    if (!add(stamp.size)) return std::nullopt;
  return total;
}

struct CommitFiles {
  std::vector<platform::Location> inputs;
  std::vector<platform::Location> outputs;
  // Per input, what the stage handed over of the bytes it decoded; none where the commit hashes it.
  std::vector<const core::ManifestInputDigest*> decoded;
  // Of a file the commit hashes, its stamp is first what a look saw (the progress total and the length
  // the hashing expects), then the stamp of the descriptor the hashing read.
  std::vector<FileStamp> input_stamps;
  std::vector<FileStamp> output_stamps;
  // Per output, the digest its writer took, when the file is still what it wrote.
  std::vector<std::optional<std::string>> output_digests;
};

unsigned __int128 changed_unix_nanoseconds(const struct stat& status) {
  if (status.st_ctim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(status.st_ctim.tv_sec) * 1'000'000'000u +
         static_cast<unsigned __int128>(status.st_ctim.tv_nsec);
}

std::optional<WrittenFileIdentity> identity_now(const platform::Location& path) {
  const auto status = platform::status_through_door(path, true);
  if (!status) return std::nullopt;
  return WrittenFileIdentity{static_cast<std::uint64_t>(status->st_dev), static_cast<std::uint64_t>(status->st_ino),
                             static_cast<std::uint64_t>(status->st_size), modified_unix_nanoseconds(*status),
                             changed_unix_nanoseconds(*status)};
}

// The writer's digest of `output`, when one was handed over and the file, looked at after `stamp` was
// taken, is still the file the writer left and matches the stamp.
std::optional<std::string> still_written_digest(std::span<const WrittenOutputDigest> written, const platform::Location& output,
                                                const FileStamp& stamp) {
  const auto noted = std::find_if(written.begin(), written.end(), [&](const auto& w) { return w.path.shown() == output.shown(); });
  if (noted == written.end() || !still_as_written(*noted) || noted->identity->size != stamp.size ||
      noted->identity->modified_unix_nanoseconds != stamp.modified_unix_nanoseconds)
    return std::nullopt;
  return noted->file_hash;
}

struct RecordedFiles {
  std::vector<RecordedFile> inputs;
  std::vector<RecordedFile> outputs;
};

// A file the commit hashes, with the stamp a look took of it, which the hashing replaces.
struct HashJob {
  const platform::Location* file;
  FileStamp* stamp;
};

// The hashing of the commit: every input, then every output, under one `hash_file` step. The files
// are hashed side by side on the workers, each under a batch of its own; the digests and the first
// failure keep the order of the files.
Result<RecordedFiles> hash_commit_files(CommitFiles& files, const core::AnalysisContext& context) {
  if (context.cancel.is_raised()) return std::unexpected(CoreError::cancelled());
  const auto total = total_bytes_to_hash(files.input_stamps, files.output_stamps, files.decoded);
  core::AnalysisProgress progress(context, core::AnalysisStep::hash_file, core::Progress::count(0, total));

  std::vector<HashJob> jobs;
  for (std::size_t i = 0; i < files.inputs.size(); ++i)
    if (files.decoded[i] == nullptr) jobs.push_back({&files.inputs[i], &files.input_stamps[i]});
  {
    core::ProgressBatch known(progress, core::kByteBatchSize);
    for (std::size_t i = 0; i < files.outputs.size(); ++i) {
      if (files.output_digests[i])
        core::add_to_progress_batch(known, files.output_stamps[i].size);
      else
        jobs.push_back({&files.outputs[i], &files.output_stamps[i]});
    }
  }
  std::vector<Result<HashedStageFile>> hashed =
      platform::WorkerPool::shared_default().map<Result<HashedStageFile>>(jobs.size(), [&](std::size_t j) {
        core::ProgressBatch batch(progress, core::kByteBatchSize);
        return hash_stage_files_step(*jobs[j].file, *jobs[j].stamp, context.cancel, batch);
      });

  RecordedFiles recorded;
  auto next = hashed.begin();
  const auto take_next = [&](FileStamp& stamp) -> Result<RecordedFile> {
    HashedStageFile file = TARVIX_TRY(std::move(*next++));
    stamp = std::move(file.stamp);
    return std::move(file.recorded);
  };
  for (std::size_t i = 0; i < files.inputs.size(); ++i) {
    if (const core::ManifestInputDigest* decoded = files.decoded[i])
      recorded.inputs.emplace_back(files.input_stamps[i].path, decoded->file_hash);
    else
      recorded.inputs.push_back(TARVIX_TRY(take_next(files.input_stamps[i])));
  }
  for (std::size_t i = 0; i < files.outputs.size(); ++i) {
    if (files.output_digests[i])
      recorded.outputs.emplace_back(files.output_stamps[i].path, *files.output_digests[i]);
    else
      recorded.outputs.push_back(TARVIX_TRY(take_next(files.output_stamps[i])));
  }
  if (context.cancel.is_raised()) return std::unexpected(CoreError::cancelled());
  core::finish_analysis_progress(progress);
  return recorded;
}

std::uint64_t recorded_random_seed(const ProjectConfig& config, ProjectStage stage) {
  if (stage == ProjectStage::thresholds) return config.reproducibility_seed;
  if (stage == ProjectStage::compare) return config.comparison.seed;
  return 0;
}

Result<StageManifest> assemble_manifest(const StageRun& run, const ProjectConfig& config, const CommitFiles& files,
                                        RecordedFiles recorded, const StageCounts& counts) {
  StageManifest manifest;
  manifest.stage = std::string(project_stage_text(run.stage));
  manifest.tarvix_version = std::string(core::kCreatorVersion);
  manifest.configuration_hash = TARVIX_TRY(stage_configuration_hash(config, run.stage));
  manifest.compatibility_deviations = list_compatibility_deviations(config);
  manifest.component_configuration_hashes = TARVIX_TRY(compute_component_configuration_hashes(config, run.stage));
  manifest.component_dependencies = component_dependencies_for_stage(run.stage);
  manifest.effective_configuration = TARVIX_TRY(effective_configuration_for_stage(config, run.stage));
  manifest.phenotype = config.phenotype;
  manifest.random_seed = recorded_random_seed(config, run.stage);
  manifest.started_unix_seconds = run.started_unix_seconds;
  manifest.elapsed_milliseconds = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run.started).count());
  manifest.warning_count = counts.warning_count;
  manifest.diagnostic_count = counts.diagnostic_count;
  manifest.dropped_observation_count = counts.dropped_observation_count;
  const auto& executable = current_executable_identity();
  if (!executable) return std::unexpected(executable_identity_error());
  manifest.executable_sha256 = *executable;
  manifest.source_identity = std::string(source_identity());
  manifest.peak_resident_memory_bytes = read_peak_resident_memory();
  manifest.schema_version = kStageManifestSchemaVersion;
  manifest.compatibility_version = stage_compatibility_version(run.stage);
  manifest.compatibility_oracle_passed = false;
  manifest.git_commit = std::nullopt;
  manifest.inputs = std::move(recorded.inputs);
  manifest.outputs = std::move(recorded.outputs);
  manifest.input_metadata = files.input_stamps;
  manifest.output_metadata = files.output_stamps;
  return manifest;
}

Result<void> remove_superseded_output(const platform::Location& path) {
  if (const auto noted = platform::note_removal_beneath(path)) return std::unexpected(CoreError::io(path.shown_string(), noted));
  const auto error = platform::remove_file_through_door(path);
  if (!error || error == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(CoreError::io(path.shown_string(), error));
}

}  // namespace

Result<StageRun> begin_stage_run(const platform::OpenFolder& root, ProjectStage stage, bool replace, StageOperation& operation,
                                 EarlierStages earlier) {
  const auto& definition = stage_definition(stage);
  // The manifest records it at the commit; found beside the stage's own work meanwhile.
  start_finding_executable_identity();
  TARVIX_TRY(operation.emit_step_event_unless_cancelled(stage, definition.phase, definition.label));
  auto config = TARVIX_TRY(load_project_config(root));
  if (stage != ProjectStage::prepare && earlier == EarlierStages::check) {
    const auto previous = static_cast<ProjectStage>(static_cast<std::uint8_t>(stage) - 1);
    if (!TARVIX_TRY(stages_current_through(root, previous, config))) {
      if (const auto original = TARVIX_TRY(find_moved_project_origin(root)))
        return std::unexpected(CoreError::invalid_configuration(
            fmt::format("{}: {}", precondition_text(stage),
                        moved_project_text(*original, MovedProjectText::error_note))));
      return std::unexpected(CoreError::invalid_configuration(std::string(precondition_text(stage))));
    }
  }
  const std::uint64_t started_unix_seconds = unix_seconds_now();
  return StageRun{std::move(config), root, operation, started_unix_seconds, std::chrono::steady_clock::now(), replace,
                  stage};
}

namespace {

Result<platform::Location> entered_place(std::expected<platform::EnteredPath, platform::PathPartError> entered) {
  if (!entered) return std::unexpected(CoreError::io(entered.error().part.string(), entered.error().error));
  return std::move(entered->place);
}

std::optional<fs::path> names_below_root(const platform::Location& place) {
  if (place.folder() == nullptr) return std::nullopt;
  return place.path();
}

// The names below the root that `path`, a file handed over by path, reaches; none when it lies
// outside. Its folder is entered once for all the files it holds: a record handed over by path may
// still name a file beneath the root by another spelling.
Result<std::optional<fs::path>> reached_below_root(const platform::OpenFolder& root, const fs::path& path) {
  const fs::path parent = path.parent_path();
  const fs::path name = path.filename();
  // A path with no folder and plain name of its own is entered whole, once.
  if (parent.empty() || name.empty() || name == "." || name == "..")
    return names_below_root(
        TARVIX_TRY(entered_place(platform::enter_typed_path(path, &root, platform::FinalName::followed))));
  const platform::Location folder = TARVIX_TRY(entered_place(platform::enter_folder_once(root, parent)));
  if (folder.folder() != nullptr) {
    // In a folder beneath the root, the root's handle says where the name leads.
    const auto reached = platform::place_below_its_folder(folder / name);
    if (!reached) return std::unexpected(CoreError::io(path.native(), reached.error().error));
    return *reached;
  }
  // In an outside folder only a link can lead back beneath the root: such a name is walked on from the
  // folder entered, never from the path's text again.
  const auto own = platform::status_through_door(folder / name, false);
  if (own && S_ISLNK(own->st_mode))
    return names_below_root(TARVIX_TRY(entered_place(platform::enter_held_place(folder / name, &root,
                                                                                 platform::FinalName::followed))));
  return std::nullopt;
}

CoreError record_in_program_folders_error() {
  return CoreError::invalid_configuration("project stage records cannot depend on cache or runtime files");
}

// What a commit checks its records against, looked at once for all of them.
struct RecordChecks {
  explicit RecordChecks(const platform::OpenFolder& root) : own(root) {}
  ProjectFolders own;
};

// `read_there`: the stage read the file at this very place, entered where it was taken: beneath the
// root its names are those it reached, outside it lies outside.
Result<platform::Location> check_record_path(const platform::OpenFolder& root, const platform::Location& path,
                                             RecordChecks& checks, bool read_there = false) {
  std::optional<fs::path> below;
  if (path.folder() != nullptr && path.folder()->identity() == root.identity()) {
    // A place the door entered holds the names it reached, which never climb: such a place is taken
    // as reached; any other is asked of the door.
    if (read_there && !platform::climbs_or_is_absolute(path.path())) {
      below = path.path();
    } else {
      // Where the record leads, asked beneath the root: a link inside may still lead into the program's
      // folders, and so may a program folder that is itself a link inside.
      const auto place_below = platform::place_below_its_folder(path);
      if (!place_below) return std::unexpected(CoreError::io(path.shown_string(), place_below.error().error));
      if (!*place_below)
        return std::unexpected(path_outside_project_error(platform::part_leading_out(path).value_or(path.path())));
      below = **place_below;
    }
  } else if (!read_there) {
    // A file the stage did not read itself, handed over by path: whether it reaches the root is asked
    // of the folders it reaches, once a folder.
    below = TARVIX_TRY(reached_below_root(root, path.shown()));
  }
  if (below && checks.own.holds_program_file(*below)) return std::unexpected(record_in_program_folders_error());
  return path;
}

Result<platform::Location> check_output_path(const platform::OpenFolder& root, const platform::Location& output,
                                             RecordChecks& checks) {
  const auto name = platform::file_name(output.path().native());
  const auto extension = platform::file_extension(output.path().native());
  const bool accepted = name && *name != ".." && extension &&
                        std::find(kAcceptedOutputExtensions.begin(), kAcceptedOutputExtensions.end(), *extension) !=
                            kAcceptedOutputExtensions.end();
  if (!accepted)
    return std::unexpected(CoreError::internal_invariant("project outputs must be JSON metadata or native Tarvix blobs"));
  if (output.folder() == nullptr || output.folder()->identity() != root.identity())
    return std::unexpected(CoreError::internal_invariant("stage output must belong to its project"));
  const fs::path& relative = output.path();
  if (find_registered_artifact(relative.native()) == nullptr)
    return std::unexpected(CoreError::internal_invariant("stage output must be a registered project record"));
  TARVIX_TRY(require_inside_project(root, relative));
  return check_record_path(root, output, checks);
}

}  // namespace

Result<platform::Location> check_stage_record_path(const platform::OpenFolder& root, const platform::Location& path) {
  RecordChecks checks(root);
  return check_record_path(root, path, checks);
}

Result<platform::Location> check_stage_output_path(const platform::OpenFolder& root, const platform::Location& output) {
  RecordChecks checks(root);
  return check_output_path(root, output, checks);
}

Result<HashedStageFile> hash_stage_files_step(const platform::Location& file, const FileStamp& stamp,
                                              const core::CancelFlag& cancel, core::ProgressBatch& batch) {
  core::FileDigest digest = TARVIX_TRY(core::hash_file_contents(file, stamp.size, cancel, batch));
  return HashedStageFile{RecordedFile{stamp.path, std::move(digest.sha256)}, stamp_as_opened(file, digest.opened)};
}

Result<void> emit_commit_event(StageOperation& operation, std::string_view revision, ProjectStage stage) {
  operation.set_operation_observed_revision(revision);
  return operation.emit_committing_event(stage, "commit", "publishing committed project state");
}

WrittenOutputDigest note_written_output(const platform::Location& path, std::string file_hash) {
  return WrittenOutputDigest{path, std::move(file_hash), identity_now(path)};
}

bool still_as_written(const WrittenOutputDigest& written) {
  if (!written.identity) return false;
  const auto now = identity_now(written.path);
  return now && *now == *written.identity;
}

Result<void> commit_stage_outputs(const StageRun& run, const ProjectConfig& config,
                                  std::span<const platform::Location> extra_inputs, std::span<const platform::Location> outputs,
                                  const StageCounts& counts, std::span<const core::ManifestInputDigest> decoded_inputs,
                                  std::span<const platform::Location> superseded_outputs,
                                  std::span<const WrittenOutputDigest> written_outputs) {
  CommitFiles files;
  for (const ArtifactId record : stage_definition(run.stage).records)
    files.inputs.push_back(registered_artifact_path(run.root, record));
  files.inputs.insert(files.inputs.end(), extra_inputs.begin(), extra_inputs.end());
  files.outputs.assign(outputs.begin(), outputs.end());

  // An input the stage decoded is stamped as it was opened, so the stamp vouches for the very bytes
  // recorded and a change made since shows at the next look. A plate among them was opened at the
  // place its plate list gave, entered as that list was read.
  files.decoded = decoded_per_input(files.inputs, decoded_inputs);
  for (const core::ManifestInputDigest* decoded : files.decoded)
    if (decoded != nullptr && !decoded->opened)
      return std::unexpected(CoreError::internal_invariant("a decoded stage input must carry the stamp it was read with"));
  // The stage's own records are named by their registered paths; the extra inputs it decoded (the
  // plate files) by the names their places reached.
  const std::size_t registered = stage_definition(run.stage).records.size();
  RecordChecks checks(run.root);
  for (std::size_t i = 0; i < files.inputs.size(); ++i)
    TARVIX_TRY(check_record_path(run.root, files.inputs[i], checks, i >= registered && files.decoded[i] != nullptr));
  for (const auto& output : files.outputs) TARVIX_TRY(check_output_path(run.root, output, checks));
  std::vector<platform::Location> superseded;
  for (const auto& path : superseded_outputs) {
    if (const auto exists = platform::entry_exists(path); exists && !*exists) continue;
    superseded.push_back(TARVIX_TRY(check_output_path(run.root, path, checks)));
  }
  for (std::size_t i = 0; i < files.inputs.size(); ++i)
    files.input_stamps.push_back(files.decoded[i] != nullptr
                                     ? stamp_as_opened(files.inputs[i], *files.decoded[i]->opened)
                                     : TARVIX_TRY(stamp_project_file(files.inputs[i])));
  for (const auto& output : files.outputs)
    files.output_stamps.push_back(TARVIX_TRY(stamp_project_file(output)));
  for (std::size_t i = 0; i < files.outputs.size(); ++i)
    files.output_digests.push_back(still_written_digest(written_outputs, files.outputs[i], files.output_stamps[i]));
  TARVIX_TRY(run.operation.check_operation_cancellation());

  const auto adapter = run.operation.start_analysis_progress_adapter(run.stage);
  // The revision reads only the project's records, which the hashing leaves alone, so it is taken
  // beside the hashing; a failure of it still counts only after theirs. Where superseded outputs are
  // to go first it waits for their removal.
  std::optional<Result<RecordedFiles>> recorded;
  std::optional<Result<RevisionRecords>> revision_beside;
  platform::WorkerPool::shared_default().for_each_index(superseded.empty() ? 2 : 1, [&](std::size_t task) {
    if (task == 0)
      recorded.emplace(hash_commit_files(files, adapter->analysis_context()));
    else
      revision_beside.emplace(hash_revision_records(run.root));
  });
  TARVIX_TRY(adapter->finish());
  TARVIX_TRY(run.operation.check_operation_cancellation());
  if (!*recorded) return std::unexpected(std::move(*recorded).error());
  for (const auto& path : superseded) TARVIX_TRY(remove_superseded_output(path));

  RevisionRecords records =
      TARVIX_TRY(revision_beside ? std::move(*revision_beside) : hash_revision_records(run.root));
  TARVIX_TRY(emit_commit_event(run.operation, records.revision(), run.stage));
  const auto manifest = TARVIX_TRY(assemble_manifest(run, config, files, **std::move(recorded), counts));
  // Of the revision's records only the manifest changes from here on, and its bytes were hashed as
  // they were written.
  records.note_replaced(stage_manifest_path(run.stage),
                        TARVIX_TRY(write_stage_manifest(stage_manifest_path(run.root, run.stage), run.replace, manifest)));
  run.operation.set_operation_observed_revision(records.revision());
  return {};
}

}  // namespace tarvix::project
