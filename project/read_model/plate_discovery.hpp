// How the prepare stage finds its plates when no manifest names them: the checks a prepare request
// must pass, and the discovery of plate files in the request's input folders, where each file's name
// gives the plate's identity by one of three grammars: the user's regular expression with named
// groups, a built-in preset, or the default "condition__[detail__]source_plate__batch__replicate".
// Nothing here writes a file.
// Thread-safety: runs on the calling thread; the context's cancel flag may be raised from any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/event.hpp"
#include "core/ingest/manifest.hpp"
#include "platform/core_error.hpp"
#include "platform/regex.hpp"
#include "project/persistence/project_config.hpp"
#include "project/persistence/record_rows.hpp"
#include "project/read_model/input_walk.hpp"

namespace tarvix::project {

// Both lists in candidate order (component-wise path order). An unmatched file's reason is the full
// text of the error that its name gave.
struct DiscoveredPlateFiles {
  std::vector<core::ManifestRecord> records;
  std::vector<UnmatchedFile> unmatched;
};

// Checks only (reads no file), first failure wins: exactly one of manifest and input folders
// (InvalidConfiguration); a manifest with any discovery setting (InvalidConfiguration); a regular
// expression together with a preset (InvalidConfiguration); a regular expression that does not compile
// (Metadata, the engine's text) or lacks one of the groups condition, source_plate, batch, replicate
// (Metadata); an extension that is nothing but dots and white space (InvalidConfiguration).
Result<void> validate_prepare_request(const PrepareRequest& request);

// The listed extensions without their leading dots, ASCII letters lowered; "roro", "tsv" and "txt"
// when none are listed.
AcceptedExtensions accepted_extensions(std::span<const std::string> listed);

// Walks every input folder of the request (in order, into one list), sorts the files component by
// component and drops repeats, then derives a plate record from each file name. A name that gives
// none becomes an unmatched file when `collect_unmatched`, and otherwise ends discovery with its
// error. Reports the steps `discover_files` and `validate_input_files`. Failures: the walk's
// (CoreError::Io, CoreError::Cancelled); a file name's error without `collect_unmatched`; nothing is
// returned of a failed discovery.
// The request's input folders are walked at `directories`, each entered where the user typed it
// (beneath `root` when inside, else its canonical path), in the request's order.
Result<DiscoveredPlateFiles> discover_plate_files(const PrepareRequest& request, bool collect_unmatched,
                                                  const core::AnalysisContext& context, const platform::OpenFolder* root,
                                                  std::span<const platform::Location> directories);

// The text the named group of the user's expression took; Metadata "filename `{stem}` has missing
// capture `{name}`" when it took no part in the match or matched nothing.
Result<std::string> capture_filename_field(const platform::RegexMatch& captures, std::string_view stem,
                                           std::string_view name);
// The text a group of the quorvane_big preset took, untrimmed; Metadata "Quorvane Big filename `{stem}`
// has an empty `{name}` field" when it is blank once white space is trimmed.
Result<std::string> capture_nonempty_filename_field(const platform::RegexMatch& captures, std::string_view stem,
                                                    std::string_view name);

}  // namespace tarvix::project
