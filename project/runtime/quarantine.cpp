#include "project/runtime/quarantine.hpp"

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/folder_tree.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/runtime/project_boundary.hpp"
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListHeading = "tarvix quarantine list 1";
// A list names every file the quarantine holds; it may grow long, but is read within a bound.
constexpr std::size_t kListReadLimit = 64 << 20;
constexpr unsigned kMaxPlaceAttempts = 1000;
// Two paths the system accepts, each escaped to at most twice its length, with the other fields.
constexpr std::size_t kEntryLineLimit = 4 * PATH_MAX + 64;

std::string escaped(std::string_view path) {
  std::string text;
  text.reserve(path.size());
  for (const char c : path) {
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '\t': text += "\\t"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      default: text += c;
    }
  }
  return text;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string path;
  path.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      path += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': path += '\\'; break;
      case 't': path += '\t'; break;
      case 'n': path += '\n'; break;
      case 'r': path += '\r'; break;
      default: return std::nullopt;
    }
  }
  return path;
}

// A place read from a list must stay inside the quarantine folder: relative, plain names only.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." || component.find('\0') != std::string_view::npos)
      return false;
    start = end + 1;
  }
  return true;
}

std::optional<QuarantineEntry> parse_entry(std::string_view line) {
  // No path of ours is that long: such a line is passed over unread, so a hostile line costs no more
  // than its reading.
  if (line.size() > kEntryLineLimit) return std::nullopt;
  std::string_view fields[4];
  for (std::size_t index = 0; index < 4; ++index) {
    const std::size_t tab = line.find('\t');
    if ((tab == std::string_view::npos) != (index == 3)) return std::nullopt;
    fields[index] = line.substr(0, tab);
    line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
  }
  QuarantineEntry entry;
  if (fields[0] == "folder") {
    entry.folder = true;
  } else if (fields[0] != "file") {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), entry.bytes);
  if (error != std::errc() || end != fields[1].data() + fields[1].size()) return std::nullopt;
  auto kept = unescaped(fields[2]);
  auto origin = unescaped(fields[3]);
  if (!kept || !origin || !is_plain_relative_path(*kept)) return std::nullopt;
  entry.kept = std::move(*kept);
  entry.origin = std::move(*origin);
  return entry;
}

platform::Location unreported_list_path(const platform::OpenFolder& root) {
  return quarantine_folder(root) / kUnreportedListName;
}

// A list as read: its entries, or the system error that kept it from being read (a missing list is
// read as empty).
std::expected<std::vector<QuarantineEntry>, std::error_code> read_list(const platform::Location& list) {
  const auto text = platform::read_regular_file_bounded(list, kListReadLimit);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::vector<QuarantineEntry>{};
    return std::unexpected(text.error());
  }
  return parse_quarantine_list(*text);
}

// A list that cannot be read is never replaced by a shorter one: it is kept under a free name beside
// it ("contents.txt.unreadable", ...), said in a note, and a new list is begun. A list that cannot be
// set aside either is left as it is, and the failure is the error.
Result<std::vector<QuarantineEntry>> read_list_or_set_aside(const platform::OpenFolder& root, const platform::Location& list,
                                                            std::vector<std::string>* notes) {
  auto entries = read_list(list);
  if (entries) return *std::move(entries);
  const std::string aside = TARVIX_TRY(free_quarantine_place(root, list.filename().native() + ".unreadable", {}));
  const platform::Location kept = quarantine_folder(root) / aside;
  if (const auto error = platform::rename_through_door(list, kept, RENAME_NOREPLACE))
    return std::unexpected(CoreError::io(list.shown_string(), error));
  if (notes) {
    notes->push_back(fmt::format("the quarantine list {} could not be read ({}); it is kept as {}, and a new list "
                                 "was begun",
                                 platform::printed_path(list.shown().native()), entries.error().message(),
                                 platform::printed_path(kept.shown().native())));
  }
  return std::vector<QuarantineEntry>{};
}

// What cannot be read counts as occupied: a list keeps its entry, and no move goes there.
bool place_is_occupied(const platform::OpenFolder& root, const std::string& kept) {
  return platform::entry_exists((quarantine_folder(root) / kept)).value_or(true);
}

// The entries whose place still holds something, then `added`.
std::vector<QuarantineEntry> drop_vanished_then_add(const platform::OpenFolder& root, std::vector<QuarantineEntry> entries,
                                                    std::span<const QuarantineEntry> added) {
  std::erase_if(entries, [&](const QuarantineEntry& entry) { return !place_is_occupied(root, entry.kept); });
  entries.insert(entries.end(), added.begin(), added.end());
  return entries;
}

bool is_list_name(const std::string& kept) { return kept == kQuarantineListName || kept == kUnreportedListName; }

// A note names at most this many entries; the rest are counted.
constexpr std::size_t kNamedEntries = 20;

std::string vanished_moves_note(const platform::Location& list, std::span<const QuarantineEntry> listed) {
  std::string names;
  for (std::size_t i = 0; i < listed.size() && i < kNamedEntries; ++i) {
    if (i > 0) names += ", ";
    names += platform::printed_path((list.parent_path() / listed[i].kept).shown().native());
  }
  if (listed.size() > kNamedEntries) names += fmt::format(", and {} more", listed.size() - kNamedEntries);
  if (listed.empty()) names = "nothing";
  return fmt::format("removed {}, whose moves into quarantine the quarantine folder no longer holds: {}",
                     platform::printed_path(list.shown().native()), names);
}

}  // namespace

platform::Location quarantine_folder(const platform::OpenFolder& root) { return root / runtime_folder() / kQuarantineFolderName; }

platform::Location quarantine_list_path(const platform::OpenFolder& root) { return quarantine_folder(root) / kQuarantineListName; }

std::string quarantine_list_text(std::span<const QuarantineEntry> entries) {
  std::string text(kListHeading);
  text += '\n';
  for (const QuarantineEntry& entry : entries) {
    text += entry.folder ? "folder\t" : "file\t";
    text += std::to_string(entry.bytes);
    text += '\t';
    text += escaped(entry.kept);
    text += '\t';
    text += escaped(entry.origin);
    text += '\n';
  }
  return text;
}

std::vector<QuarantineEntry> parse_quarantine_list(std::string_view text) {
  std::vector<QuarantineEntry> entries;
  const std::size_t heading_end = text.find('\n');
  if (heading_end == std::string_view::npos || text.substr(0, heading_end) != kListHeading) return entries;
  text.remove_prefix(heading_end + 1);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (auto entry = parse_entry(text.substr(0, end))) entries.push_back(std::move(*entry));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return entries;
}

namespace {

// The first of `wanted`, `wanted.1`, `wanted.2`, ... that is no list's name, is not planned and `takes`
// (given its place and what is there, or the error of looking).
Result<std::string> first_place_that_takes(
    const platform::OpenFolder& root, const std::string& wanted, const std::set<std::string>& planned,
    const std::function<bool(const std::expected<struct stat, std::error_code>&)>& takes) {
  for (unsigned attempt = 0; attempt < kMaxPlaceAttempts; ++attempt) {
    std::string candidate = attempt == 0 ? wanted : wanted + "." + std::to_string(attempt);
    if (is_list_name(candidate) || planned.contains(candidate)) continue;
    const platform::Location place = quarantine_folder(root) / candidate;
    const auto status = platform::status_through_door(place, false);
    if (!status && status.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(project_file_error(place, status.error()));
    if (takes(status)) return candidate;
  }
  return std::unexpected(
      CoreError::io(quarantine_folder(root).shown_string(), std::make_error_code(std::errc::file_exists)));
}

}  // namespace

Result<std::string> free_quarantine_place(const platform::OpenFolder& root, const std::string& wanted,
                                          const std::set<std::string>& planned) {
  return first_place_that_takes(root, wanted, planned, [](const auto& status) { return !status; });
}

Result<std::string> quarantine_folder_for(const platform::OpenFolder& root, const std::string& wanted) {
  return first_place_that_takes(root, wanted, {}, [](const auto& status) { return !status || S_ISDIR(status->st_mode); });
}

Result<void> record_quarantine_moves(const platform::OpenFolder& root, std::span<const QuarantineEntry> entries,
                                     std::vector<std::string>* notes) {
  if (entries.empty()) return {};
  // The full list first: a move it lacks could never be listed again, while a move recorded but not
  // made is dropped the next time its place is found empty.
  for (const platform::Location& list : {quarantine_list_path(root), unreported_list_path(root)}) {
    auto listed = TARVIX_TRY(read_list_or_set_aside(root, list, notes));
    const std::string text = quarantine_list_text(drop_vanished_then_add(root, std::move(listed), entries));
    TARVIX_TRY(platform::write_whole_file(list, text, platform::AtomicWriteOptions{platform::ExistingTarget::replace, true}));
  }
  // The lists are on disk, in a folder whose own name is too, before the first move they announce.
  const platform::Location runtime = quarantine_folder(root).parent_path();
  if (const auto error = platform::sync_folder(runtime)) return std::unexpected(CoreError::io(runtime.shown_string(), error));
  return {};
}

std::vector<QuarantineEntry> unreported_quarantine_moves(const platform::OpenFolder& root, std::vector<std::string>* notes) {
  const platform::Location unreported = unreported_list_path(root);
  auto listed = read_list_or_set_aside(root, unreported, notes);
  if (!listed) {
    if (notes) notes->push_back(listed.error().message());
    return {};
  }
  std::vector<QuarantineEntry> waiting = drop_vanished_then_add(root, *listed, {});
  // The user emptied the quarantine before the moves were named: the list would otherwise keep every
  // later command recovering. It goes, naming what it listed.
  if (waiting.empty() && platform::entry_exists(unreported).value_or(false) &&
      !platform::remove_file_through_door(unreported) && notes) {
    notes->push_back(vanished_moves_note(unreported, *listed));
  }
  return waiting;
}

bool has_unreported_quarantine_moves(const platform::OpenFolder& root) {
  return platform::entry_exists(unreported_list_path(root)).value_or(false);
}

void acknowledge_quarantine_moves(const platform::OpenFolder& root, std::span<const std::string> kept) {
  if (kept.empty()) return;
  const platform::Location unreported = unreported_list_path(root);
  const std::set<std::string> named(kept.begin(), kept.end());
  // A list that cannot be read stays for the next recovery to set aside.
  auto listed = read_list(unreported);
  if (!listed) return;
  std::vector<QuarantineEntry> left = *std::move(listed);
  std::erase_if(left, [&](const QuarantineEntry& entry) {
    return named.contains(entry.kept) || !place_is_occupied(root, entry.kept);
  });
  if (left.empty()) {
    (void)platform::remove_file_through_door(unreported);
    return;
  }
  (void)platform::write_file_atomically(unreported, quarantine_list_text(left));
}

}  // namespace tarvix::project
