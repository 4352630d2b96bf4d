// The two ends of every stage run. `begin_stage_run` announces the stage, loads the project file and
// refuses to run unless every earlier stage is current. `commit_stage_outputs` checks that the files
// the stage read and wrote are project records of the right kind and place, stamps them, hashes each
// in one streaming pass under progress and cancellation (unless the stage already holds the digest of
// the very bytes: an input it decoded, an output its writer hashed and nothing touched since),
// publishes the commit event and writes the stage manifest: a stage is committed exactly when its
// manifest is written.
//
// A failed commit writes no manifest (a failure after the write leaves it inside the operation's
// transaction, which rolls it back with the stage's other files); cancellation observed before the
// manifest is written gives CoreError::Cancelled.
// Thread-safety: a stage run belongs to its operation's thread; the commit hashes the files side by side
// on the shared worker pool, with the project revision beside them.
// Lifetimes: a StageRun borrows the root path and the operation, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/event.hpp"
#include "core/analysis/hashing.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/file_stamps.hpp"
#include "project/persistence/project_config.hpp"
#include "project/persistence/stage_manifest.hpp"
#include "project/persistence/stage_operation.hpp"
#include "project/runtime/project_stage.hpp"

namespace tarvix::project {

struct StageRun {
  ProjectConfig config;  // loaded and validated at the start
  platform::OpenFolder root;
  StageOperation& operation;
  std::uint64_t started_unix_seconds;  // 0 for a clock before 1970
  std::chrono::steady_clock::time_point started;
  bool replace;  // whether an existing stage manifest may be replaced (the global --force)
  ProjectStage stage;
};

struct StageCounts {
  std::uint64_t warning_count = 0;
  std::uint64_t diagnostic_count = 0;
  std::uint64_t dropped_observation_count = 0;
};

// Whether the stage's start judges the earlier stages itself, or its caller judged them all current by
// stamps within the same operation, with nothing written since (the run engine, which judges every
// stage before it picks one).
enum class EarlierStages : std::uint8_t { check, judged_current };

// Emits the stage's opening step event (its definition's phase and label), loads the project file and,
// for every stage but prepare, requires every earlier stage current (by stamps) unless `earlier` says
// the caller just judged them so. Not current:
// InvalidConfiguration with the stage's precondition text ("prepared inputs are missing or need
// updating", "normalize stage is missing or stale", "approved thresholds stage is missing or stale",
// "score stage is missing or stale"), followed by ": the project was moved or copied from {root} ..."
// when that is why (find_moved_project_origin); loading and checking errors are returned as they come.
Result<StageRun> begin_stage_run(const platform::OpenFolder& root, ProjectStage stage, bool replace,
                                 StageOperation& operation, EarlierStages earlier = EarlierStages::check);

// What a written output looked like just after its writer committed it: cheap to take, and changed by
// any later write, truncation, replacement or rename of the file (the last-change time cannot be set
// back).
struct WrittenFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  unsigned __int128 modified_unix_nanoseconds = 0;
  unsigned __int128 changed_unix_nanoseconds = 0;

  friend bool operator==(const WrittenFileIdentity&, const WrittenFileIdentity&) = default;
};

// The digest an output's writer took from the bytes it wrote, with the file's identity then (none when
// it could not be read: the commit then hashes the file).
struct WrittenOutputDigest {
  platform::Location path;
  std::string file_hash;
  std::optional<WrittenFileIdentity> identity;
};

// Notes `file_hash` for the output at `path`, which its writer has just committed: call it right after
// the write, before anything else can touch the file.
WrittenOutputDigest note_written_output(const platform::Location& path, std::string file_hash);
// Whether the file at the noted path is, looked at now, still the one its writer left.
bool still_as_written(const WrittenOutputDigest& written);

// Inputs are the stage definition's records, then `extra_inputs` in order; outputs are registered
// records in the order the stage wrote them. `decoded_inputs` hands over the digests of inputs the stage
// hashed while decoding them, each with the stamp of the descriptor it read (InternalInvariant without
// one): such an input is recorded with that digest (of the very bytes the stage used) and that stamp,
// and not read again. Every other file is stamped from the descriptor the commit hashes it through. Every setting, hash, seed and the phenotype recorded come from `config`,
// the configuration the stage ends with; the start, stage and replace flag from `run`.
// Failures, the first met: an input or output in the runtime folder or unresolvable; an output that is
// not a registered JSON or native record under the root as given (InternalInvariant); stamping; a
// cancellation; the progress adapter's error; a file that changed length while hashed ("file changed
// size while hashing: {}") or cannot be read; the revision; the commit event; the executable identity;
// the manifest write ("output exists" without `run.replace`).
// `superseded_outputs` are registered records of the stage that this run no longer produces (the table
// of a component switched off): checked like outputs, then removed once the last cancellation check
// has passed, just before the commit is published, so the manifest and the files it describes change
// together; a record already gone is fine, any other failure to remove one is CoreError::Io at it.
// `written_outputs` hands over digests the writers took of outputs (matched by path as given): such an
// output is recorded with that digest, and not read, only while the file still has the identity noted
// with it, seen after its stamp was taken; otherwise it is hashed like any other. The `hash_file` step
// counts its bytes either way.
Result<void> commit_stage_outputs(const StageRun& run, const ProjectConfig& config,
                                  std::span<const platform::Location> extra_inputs,
                                  std::span<const platform::Location> outputs, const StageCounts& counts,
                                  std::span<const core::ManifestInputDigest> decoded_inputs = {},
                                  std::span<const platform::Location> superseded_outputs = {},
                                  std::span<const WrittenOutputDigest> written_outputs = {});

// The path as given, unless what it reaches is, or lies in, the program's folder ".tarvix" or its cache
// or runtime folders, told by the identities of the folders reached (ProjectFolders), so whatever link
// or spelling leads there: InvalidConfiguration "project stage records cannot depend on cache or
// runtime files". A root or path that cannot be resolved is CoreError::Io at it.
Result<platform::Location> check_stage_record_path(const platform::OpenFolder& root,
                                                      const platform::Location& path);
// The per-output test of the commit: a ".json", ".tarvix", ".tarvixp", ".tarvixb" or ".tarvixt" file,
// under the root as given component by component (links not resolved), whose rest is a registry path,
// and that passes check_stage_record_path.
Result<platform::Location> check_stage_output_path(const platform::OpenFolder& root,
                                                      const platform::Location& output);

// A file the commit hashed: the recorded pair [stamp path, digest] and the file's stamp, both taken
// from the one descriptor read.
struct HashedStageFile {
  RecordedFile recorded;
  FileStamp stamp;
};
// Hashes one file against the stamp a look took of it (its size is the expected length).
Result<HashedStageFile> hash_stage_files_step(const platform::Location& file, const FileStamp& stamp,
                                              const core::CancelFlag& cancel, core::ProgressBatch& batch);

// Records `revision` as the operation's observed revision and emits the commit event of `stage`
// (phase "commit", "publishing committed project state").
Result<void> emit_commit_event(StageOperation& operation, std::string_view revision, ProjectStage stage);

}  // namespace tarvix::project
