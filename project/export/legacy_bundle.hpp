// The Quorvane bundle: the six legacy files of a scored project (the four dataset files and the two
// branches' S-score files) written into a staging folder beside a dedicated destination folder and
// published there in one folder rename, only when the project did not change meanwhile. The
// destination holds either the complete new set or what it held before.
// Thread-safety: runs on the calling thread under the project's shared export lock, each file's lines
// laid out on the worker pool and the score tables read on a thread of its own beside the dataset
// files, which ends before the call returns; several bundles may run at once, each in its own staging
// folder.
// On failure before the publishing rename the staging folder is gone and the destination is as it
// was, which every failure after the publication's record says (a refusal says only why), except where
// the publication's double-failure message names the backup that holds the earlier export (its record then stays, and later commands name it). Whatever
// of its own publication a run could not remove (a staging folder, a backup) it names to its warning
// sink before it ends, as later commands name it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// Told each warning of the export as it arises, before the export ends, whether it succeeds or not.
using ExportWarningSink = std::function<void(const std::string& warning)>;

// The six names, prefix followed by ".csv", "_Normalised.csv", "_curated_dataset.csv",
// "_curated_Normalised.csv", "_S_scores.csv", "_Curated_S_scores.csv", in this order.
std::vector<std::string> bundle_file_names(std::string_view prefix);

// Writes the bundle of the project at `root` (canonical) into `output`, taken against the current
// folder with "." and ".." folded as text, and returns the six published paths in the order of
// bundle_file_names. In this order: the prefix ("export prefix must be a nonempty filename prefix
// without path separators"); the destination policy, for the folder itself and where it leads; the
// hold of the folder that holds it; the shared export lock; the destination's inspection; the readiness of the original scores; the
// revision; the publication's record; the staging folder; the six files; the revision again ("project
// changed during export; retry"); the publication, which replaces an earlier export only with
// `replace`.
Result<std::vector<std::filesystem::path>> export_legacy_bundle(const platform::OpenFolder& root,
                                                                const std::filesystem::path& output,
                                                                std::string_view prefix, bool replace,
                                                                const ExportWarningSink& warn = {});

}  // namespace tarvix::project
