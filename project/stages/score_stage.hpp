// The score stage: scores the original, then the curated normalized dataset of a project against its
// gene map and records per branch the native coordinate-score table, the score metadata and the
// profile cache, then commits the stage manifest with those six records. A JSON copy of the profiles
// under "exports/" (on request) is an export of the command: its destination is checked before the
// commit and it is published only after the command's commit.
// Thread-safety: runs on the operation's thread under the project lock; the scoring uses the worker
// pool. Lifetime: arguments are borrowed for the call only.
// On failure the records written so far stay for the operation's transaction to restore; a table or
// export that failed part way leaves no temporary file and its target as it was (an export whose
// publishing rename was made stands at its destination).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/domain/branch.hpp"
#include "core/domain/gene_profile.hpp"
#include "core/domain/event.hpp"
#include "core/gene_map/gene_map.hpp"
#include "core/score/s_score.hpp"
#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/persistence/stage_operation.hpp"
#include "project/read_model/export_policy.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/stages/mutating_operation.hpp"

namespace tarvix::project {

// The stage's records of one branch, joined onto the root (registry paths):
// "scores/{branch}-coordinate-scores.tarvixt", "scores/{branch}-metadata.json",
// "scores/{branch}-profiles.tarvixp".
platform::Location coordinate_scores_path(const platform::OpenFolder& root, core::Branch branch);
platform::Location score_metadata_path(const platform::OpenFolder& root, core::Branch branch);
platform::Location profile_cache_path(const platform::OpenFolder& root, core::Branch branch);
// The JSON profile export of one branch, "exports/{branch}-profiles.json"; not a registered record.
platform::Location profile_export_path(const platform::OpenFolder& root, core::Branch branch);

// `export_json` is --export-json (the run engine passes false); `force` the global --force, which lets
// every output replace an existing file; `earlier` whether the caller already judged the stages before
// score current. The JSON exports' publication is left in `after_commit`, which `export_json` needs.
Result<void> run_score_stage(const platform::OpenFolder& root, bool export_json, bool force,
                             const std::shared_ptr<OperationContext>& context,
                             EarlierStages earlier = EarlierStages::check,
                             std::vector<CommittedExport>* after_commit = nullptr);
// The same without the JSON exports, with the gene map its caller has already read under the same
// lock (the entries and the hash of the bytes they came from), so the file is not read twice.
Result<void> run_score_stage(const platform::OpenFolder& root, bool export_json, bool force,
                             const std::shared_ptr<OperationContext>& context, core::HashedGeneMap gene_map,
                             EarlierStages earlier = EarlierStages::check);

// Records written, in the order written, with the digests their writers took of their bytes.
struct WrittenScoreOutputs {
  std::vector<platform::Location> paths;
  std::vector<WrittenOutputDigest> digests;
};

// Writes the branch's coordinate-score table, score metadata and profile cache and gives the three
// record paths in that order, with the digests of the table and the profile cache taken as they were
// written. An existing output without `force` fails with "I/O error at {path}: output exists"; for
// the table, before any row is written.
Result<WrittenScoreOutputs> write_score_outputs(const platform::OpenFolder& root, core::Branch branch,
                                                const core::ScoreRun& run, const core::ProfileSet& profiles,
                                                std::string_view gene_map_hash, bool force,
                                                const core::AnalysisContext& context);

// Where a branch's JSON profile export goes: "{branch}-profiles.json" in the folder the project's
// "exports" folder is or reaches, judged as every export destination is. An "exports" that is a link
// leading out of the project (a shared folder) serves it where it leads; one leading into a folder of
// the project's records is refused.
struct ProfileExportDestination {
  ExportDestination entered;
};
// Finds it before the stage commits and, unless `force`, refuses a file already there ("output
// exists"); the publication refuses it again. The export policy's errors otherwise.
Result<ProfileExportDestination> check_profile_export_destination(const platform::OpenFolder& root,
                                                                  core::Branch branch, bool force);
// Publishes it once the command's changes are committed, as the step write_cache of stage score: its
// folder held now, as hold_export_target holds it, and the document written beneath it by the atomic
// export write.
Result<void> publish_profile_export(StageOperation& operation, const platform::OpenFolder& root,
                                    const ProfileExportDestination& destination, const core::ProfileSet& profiles,
                                    bool force);
// The export document (columns, positions and genes, an absent or non-finite value as null); a failed
// write is CoreError::Io at `shown`.
Result<void> write_profile_export_json(const core::ProfileSet& profiles, platform::ByteSink& file,
                                       const std::filesystem::path& shown);

}  // namespace tarvix::project
