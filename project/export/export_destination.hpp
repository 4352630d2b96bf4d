// The inspection of a multi-file export's destination before its publication: a destination is
// accepted only when it is missing, an empty real folder, or (with replacement allowed) a real folder
// holding nothing but regular files of the export's own names.
// Thread-safety: stateless; it changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

enum class ExportDestinationState : std::uint8_t {
  Absent,       // nothing at the destination path
  Empty,        // a real folder without entries
  Replaceable,  // a real folder of expected regular files only, with replacement allowed
};

// Reads the destination without changing it (links are never followed). Failures: InvalidConfiguration
// "export destination must be a directory, not a file or symlink"; with entries and no replacement
// "The export folder is not empty. Choose another folder or enable replacement."; an entry that is a
// folder, a link or a file of another name "export directory contains unrelated files; choose another
// directory: {destination}"; CoreError::Io at the destination when it cannot be read or listed.
Result<ExportDestinationState> inspect_export_destination(const platform::Location& destination,
                                                          std::span<const std::string> expected_files,
                                                          bool replace);

// InvalidConfiguration "export destination must be a directory, not a file or symlink".
CoreError export_destination_not_a_folder_error();

}  // namespace tarvix::project
