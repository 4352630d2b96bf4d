// The quarantine folder ".tarvix/runtime/quarantine", where recovery keeps what it moves out of the
// way (files an operation created, transaction folders without a manifest), and its two lists: the
// full list of what the folder holds ("contents.txt") and the moves not yet named to a user
// ("unreported.txt"). A move is entered in both lists, each written atomically and flushed to disk with
// its folder, before it is made;
// a move is dropped from the second list only once it was named, so a recovery killed between a move
// and its warning leaves the move for the next recovery to name.
// Each list is text: the line "tarvix quarantine list 1", then one line per entry of four fields
// separated by tabs: "file" or "folder", its size in bytes, where it lies (relative to the quarantine
// folder) and where it was (relative to the project root); a backslash, tab, line feed or carriage
// return in a path is written "\\", "\t", "\n" or "\r".
// Thread-safety: stateless; the caller holds the exclusive operation lock.
// Failures: recording a move fails with the atomic write's CoreError; a list that cannot be read is set
// aside, never overwritten, and lines that are not entries of ours (a line longer than any two paths
// included) are skipped. Reading a list costs time linear in its size, within a 64 MiB bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

inline constexpr const char* kQuarantineListName = "contents.txt";
inline constexpr const char* kUnreportedListName = "unreported.txt";

struct QuarantineEntry {
  bool folder = false;  // a whole folder rather than one file
  std::uint64_t bytes = 0;
  std::string kept;    // where it lies, relative to the quarantine folder
  std::string origin;  // where it was, relative to the project root
  friend bool operator==(const QuarantineEntry&, const QuarantineEntry&) = default;
};

platform::Location quarantine_folder(const platform::OpenFolder& root);
// "{quarantine folder}/contents.txt".
platform::Location quarantine_list_path(const platform::OpenFolder& root);

// The text of a list and back; a text without the first line of a list gives no entries.
std::string quarantine_list_text(std::span<const QuarantineEntry> entries);
std::vector<QuarantineEntry> parse_quarantine_list(std::string_view text);

// A place in the quarantine folder for `wanted` (relative to it): `wanted`, else `wanted` with ".1",
// ".2", ... appended, the first that nothing occupies, that is not among the places `planned` for
// other moves and that is not a list's name. CoreError::Io at the quarantine folder when none of the
// first thousand is free; a place that cannot be looked at fails with project_file_error.
Result<std::string> free_quarantine_place(const platform::OpenFolder& root, const std::string& wanted,
                                          const std::set<std::string>& planned);

// A folder directly in the quarantine folder for what one transaction moves: `wanted` when nothing or a
// real folder is there, else the first of `wanted` with ".1", ".2", ... appended that is; never a link
// or a file, through which no move could be made. Fails as free_quarantine_place does.
Result<std::string> quarantine_folder_for(const platform::OpenFolder& root, const std::string& wanted);

// Enters `entries`, about to be moved, in both lists (first the full one), dropping the entries whose
// place holds nothing any more. A list that cannot be read (too large, not a regular file) is never
// replaced: it is kept beside under a free name ("contents.txt.unreadable", ...) and a new list begun,
// which a note added to `notes` says.
Result<void> record_quarantine_moves(const platform::OpenFolder& root, std::span<const QuarantineEntry> entries,
                                     std::vector<std::string>* notes = nullptr);

// The recorded moves that were never named and whose place holds what they moved. An unreadable list
// is set aside as above; a list none of whose places holds anything any more (the user emptied the
// quarantine first) is removed, and a note names what it listed.
std::vector<QuarantineEntry> unreported_quarantine_moves(const platform::OpenFolder& root,
                                                         std::vector<std::string>* notes = nullptr);

// Whether any move waits to be named (a cheap test: the list exists).
bool has_unreported_quarantine_moves(const platform::OpenFolder& root);

// Once the moves to the places `kept` were named: drops them from the unreported list, which goes
// when nothing is left in it. A failure is ignored: those moves are then named again.
void acknowledge_quarantine_moves(const platform::OpenFolder& root, std::span<const std::string> kept);

}  // namespace tarvix::project
