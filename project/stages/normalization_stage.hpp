// The normalize stage: turns the prepared plate list "inputs/plates.json" into the imported dataset,
// the original normalized dataset, their metadata, the original normalization table and the original
// QC records, optionally exports the Z-score QC audit, and commits the stage manifest, which records
// every plate file with the hash of the bytes imported from it. With --force a rerun whose saved
// records, plate list, plate bytes (hashed again: a file changed in place may keep its length and
// time), normalization settings, phenotype and import settings are all unchanged reads the saved
// datasets back instead of importing and normalizing again; quality control always runs. A failure
// of one plate's normalization names the plate's file and key.
// Thread-safety: runs on the operation's thread under the project lock; the import, normalization and
// QC use the worker pool (the import a pool of its own when a thread count is given).
// On failure the project files written so far are left for the operation's transaction to restore.
// The Z audit is an export of the command: checked and computed before the stage commits, it is
// published only once the command's changes are committed, so a command that fails before leaves
// its destination as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/analysis/hashing.hpp"
#include "core/ingest/plate_import.hpp"
#include "core/normalize/dataset_normalization.hpp"
#include "core/qc/components.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"
#include "platform/json_value.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"
#include "project/persistence/stage_commit.hpp"
#include "project/persistence/stage_manifest.hpp"
#include "project/persistence/stage_operation.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/stages/mutating_operation.hpp"

namespace tarvix::project {

// `z_audit` is the --export-z-audit path (the run engine passes none); `threads` the --threads worker
// count of the import (none: the shared pool); `replace` the global --force; `earlier` whether the
// caller already judged prepare current. The audit's publication is left in `after_commit`, which a
// run with a Z audit needs.
Result<void> run_normalize_stage(const platform::OpenFolder& root, const std::optional<std::filesystem::path>& z_audit,
                                 std::optional<std::uint64_t> threads, bool replace,
                                 const std::shared_ptr<OperationContext>& context,
                                 EarlierStages earlier = EarlierStages::check,
                                 std::vector<CommittedExport>* after_commit = nullptr);

// Whether some recorded input names the plate list (component by component, after joining it to the
// root) with exactly `current_hash`; entries naming it with another hash are passed over.
bool is_listed_plate_input(std::span<const RecordedFile> inputs, const platform::OpenFolder& root,
                           const platform::Location& plate_list, std::string_view current_hash);

// (warnings, total) over the diagnostics of the computed Z normality and plate Mann-Whitney components.
std::pair<std::uint64_t, std::uint64_t> count_qc_diagnostics(const core::QcComponentsResult& result);

// The metadata object of an import or a normalization: its diagnostics and the settings it applied.
Result<platform::JsonValue> stage_metadata_value(std::span<const core::Diagnostic> diagnostics,
                                                 platform::JsonValue effective_configuration);

// The freshly imported plates with their import diagnostics, and the digest of the plate list's
// bytes they were read from.
struct FreshImport {
  core::PlateImportResult imported;
  core::ManifestInputDigest plate_list;
};

// Saves the imported dataset, the original normalized dataset (whose parent is the imported file just
// written), the import metadata, the original normalization table and the normalization metadata, as
// the step write_cache of stage normalize. Takes the imported dataset over; the normalized dataset is
// left as it was. Gives the digests of the imported and the normalized dataset files, in that order,
// taken as they were written.
Result<std::vector<WrittenOutputDigest>> save_normalization_outputs(StageOperation& operation,
                                                                    const platform::OpenFolder& root,
                                                                    FreshImport& fresh,
                                                                    core::NormalizationRun& normalization,
                                                                    const ProjectConfig& config, bool replace);

}  // namespace tarvix::project
