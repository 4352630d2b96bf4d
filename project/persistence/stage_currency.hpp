// Where a stage's manifest lives, loading it behind the schema gate, and judging whether it still
// describes the project: its schema, stage and compatibility version, the hash of the settings the
// stage depends on, and every recorded input and output file, by stamp (length and last-write time,
// checked in parallel) or, when asked for a deep check or when the manifest holds no stamps, by
// content hash (the files hashed in parallel).
//
// Recorded paths are those of file_stamps: every path of the file lists and stamps must stay inside
// the project root once resolved, else the manifest is refused as corrupt when it is loaded for a
// judgement, whatever depth judges it; only the external inputs a stage recorded itself (prepare's
// plate files, the decision file thresholds was given to apply) may be absolute paths outside it, and
// are only looked at, their content hashed only when they are regular files. A manifest file that is
// itself a link out of the project is refused the same way. An external input inside the root is
// recorded relative to it, so a project copied or moved whole vouches for its own copies.
// Loading and checking never write anything.
// Thread-safety: the manifests last decoded are kept process-wide, by the hash of their bytes, under a
// lock; everything else is stateless; the stamp and content checks use the shared worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/file_stamps.hpp"
#include "project/persistence/project_config.hpp"
#include "project/runtime/project_stage.hpp"
#include "project/persistence/stage_manifest.hpp"

namespace tarvix::project {

inline constexpr std::uint32_t kStageManifestSchemaVersion = 2;

// 3 for normalize, 2 for every other stage.
std::uint32_t stage_compatibility_version(ProjectStage stage);

// "provenance/{stage}.json", below the root and beneath it; touches nothing.
std::filesystem::path stage_manifest_path(ProjectStage stage);
platform::Location stage_manifest_path(const platform::OpenFolder& root, ProjectStage stage);

struct LoadedStageManifest {
  StageManifest manifest;
  std::string sha256;  // of the exact bytes read, lower-case hexadecimal
};

// Whether loading a manifest refuses the paths it records when they lead outside the project. Only a
// stage that is not examined (an earlier stage is not complete, so it is stale without a check) may be
// loaded without: its record is refused once the stages before it are current again.
enum class RecordedPathCheck : std::uint8_t { refuse_leading_out, skip };

// None when the manifest's metadata cannot be read. Failures: CoreError::Io when it cannot be read;
// CoreError::Serialization "{text} at line L column C" for malformed JSON; CoreError::InvalidConfiguration
// "{path} uses an obsolete provenance schema; rerun the stage with global --force" unless the top level
// is an object whose "schema_version" is the integer 2; CoreError::Serialization with the decoder's
// text (no position) for a malformed record; the corrupt-record refusal (InvalidConfiguration) for a
// manifest that leads outside the project, or (unless `check` skips it) a path it records that does,
// the latter naming "provenance/{stage}.json".
Result<std::optional<LoadedStageManifest>> load_stage_manifest(
    const platform::OpenFolder& root, ProjectStage stage,
    RecordedPathCheck check = RecordedPathCheck::refuse_leading_out);

// "{part} is a link leading outside the project, to {where it leads}" for each link leading out that
// the folders of the plate files the prepare and normalize stages recorded inside the project now lie
// behind (a plates
// folder moved to another disk with a link left in its place), each once, in the order met. Those
// stages are then out of date, their inputs never read through the link. None without such records.
Result<std::vector<std::string>> recorded_input_links_leading_out(const platform::OpenFolder& root);

// What makes a manifest no longer describe the project: the stage's settings (or the manifest's
// schema, stage or compatibility version), or a file it records, by the path it records (for prepare
// also "inputs/plates.json" when the list names other files than the manifest stamps).
struct StageMismatch {
  enum class Cause : std::uint8_t { settings, file };
  Cause cause;
  std::string recorded_path;  // of the file; empty for settings
};

// The stamps one judgement of the stages already found their files to match. Several stages stamp the
// same files (prepare and normalize each stamp every plate file): a stamp found matching for one is
// not looked at again for the next. Kept for one judgement only, which a change made after it cannot
// reach.
class MatchedStamps {
 public:
  bool contains(const FileStamp& stamp, RecordedPathKind kind) const;
  void add(const FileStamp& stamp, RecordedPathKind kind);

 private:
  std::set<std::tuple<RecordedPathKind, std::string, std::uint64_t, unsigned __int128>> stamps_;
};

// The first mismatch, looked for in this order: the settings, the recorded inputs, the recorded
// outputs (by stamps, or by content when deep or when the manifest holds no stamps), then for prepare
// the plate list; none when the manifest still describes the project. An error when the check cannot
// be made. With `matched`, stamps found there are taken as matching and the stamps found matching are
// added to it.
Result<std::optional<StageMismatch>> find_stage_manifest_mismatch(const platform::OpenFolder& root, ProjectStage stage,
                                                                   const ProjectConfig& config, bool deep,
                                                                   const StageManifest& manifest,
                                                                   MatchedStamps* matched = nullptr);

// True when the manifest still describes the project (find_stage_manifest_mismatch finds nothing).
Result<bool> check_stage_manifest_current(const platform::OpenFolder& root, ProjectStage stage,
                                          const ProjectConfig& config, bool deep, const StageManifest& manifest);

// The root a project was prepared in when it has been moved or copied since and its plate list (as
// an older version wrote it) still names the plate files there; none for a project without a prepare
// manifest or whose plate list names its own files. Failures: those of loading the prepare manifest.
Result<std::optional<std::filesystem::path>> find_moved_project_origin(const platform::OpenFolder& root);

// Whether every stage from prepare through `last` has a manifest that loads and is current (by
// stamps); stops at the first that is not, or at the first error.
Result<bool> stages_current_through(const platform::OpenFolder& root, ProjectStage last, const ProjectConfig& config);

}  // namespace tarvix::project
