// The inspection of a multi-file export's destination before its publication: a destination is
// accepted only when it is missing, an empty real folder, or (with replacement allowed) a real folder
// holding nothing but regular files of the export's own names, or files the project's earlier export
// left there as it left them.
// Thread-safety: stateless; it changes nothing.
#pragma once

#include <cstdint>
#include <optional>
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

// A file the project's own earlier publication left at a destination, as it left it: its name, size
// and time of last change. A file standing there with all three the same is that export's file.
struct PublishedFile {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  friend bool operator==(const PublishedFile&, const PublishedFile&) = default;
};

// Reads the destination without changing it (links are never followed). A regular file that is one of
// `earlier` (the project's earlier export there, recorded when it was published under other names: the
// project moved since, say) counts as an expected file. Failures: InvalidConfiguration
// "export destination must be a directory, not a file or symlink"; with entries and no replacement
// "The export folder is not empty. Choose another folder or enable replacement."; an entry that is a
// folder, a link or a file of another name "export directory contains unrelated files; choose another
// directory: {destination}"; CoreError::Io at the destination when it cannot be read or listed.
Result<ExportDestinationState> inspect_export_destination(const platform::Location& destination,
                                                          std::span<const std::string> expected_files,
                                                          bool replace, std::span<const PublishedFile> earlier = {});

// InvalidConfiguration "export destination must be a directory, not a file or symlink".
CoreError export_destination_not_a_folder_error();

}  // namespace tarvix::project
