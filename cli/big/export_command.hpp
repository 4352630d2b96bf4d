// `big export`: the four exports of a project's current records. `quorvane` writes the six Quorvane
// files into one folder (the prefix defaults to the project folder's name, the folder to
// PROJECT/exports/quorvane) and prints the paths written, one per line or as one JSON object in jsonl
// format; `table`, `profiles` and `quorvane-scores` write their one file and print nothing. First each
// export settles what killed exports left in the project's "exports" folder. A warning of the export
// (what it removed so, an earlier export restored after an interrupted publication) goes to standard
// error in human format, and as one diagnostic object on a line of standard output in jsonl format.
// Thread-safety: runs on the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/big/big_command.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::cli::big {

Result<void> run_big_export(const BigExportCommand& command, bool force, bool jsonl);

// Settles what killed exports of the opened project left, when no other process holds it
// (settle_export_leftovers_if_idle), says each warning as an export warning does and, once said,
// forgets what they name. The settling's error.
Result<void> settle_and_say_export_leftovers(const platform::OpenFolder& root, bool jsonl);

// The given prefix, else the canonical project path's final name when it is valid UTF-8, else none.
std::optional<std::string> default_export_prefix(const std::optional<std::string>& prefix,
                                                 const std::filesystem::path& project);

// InvalidConfiguration "provide --prefix for this project path".
CoreError missing_export_prefix_error();

}  // namespace tarvix::cli::big
