#include "project/runtime/quarantine.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/project_door.hpp"
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListHeading = "tarvix quarantine list 1";
// A list names every file the quarantine holds; it may grow long, but is read within a bound.
constexpr std::size_t kListReadLimit = 64 << 20;
constexpr unsigned kMaxPlaceAttempts = 1000;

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

fs::path unreported_list_path(const fs::path& root) { return quarantine_folder(root) / kUnreportedListName; }

std::vector<QuarantineEntry> read_list(const fs::path& list) {
  const auto text = platform::read_regular_file_bounded(list.native(), kListReadLimit);
  if (!text) return {};
  return parse_quarantine_list(*text);
}

// What cannot be read counts as occupied: a list keeps its entry, and no move goes there.
bool place_is_occupied(const fs::path& root, const std::string& kept) {
  return platform::entry_exists((quarantine_folder(root) / kept).native()).value_or(true);
}

// The entries whose place still holds something, then `added`.
std::vector<QuarantineEntry> list_with(const fs::path& root, std::vector<QuarantineEntry> entries,
                                       std::span<const QuarantineEntry> added) {
  std::erase_if(entries, [&](const QuarantineEntry& entry) { return !place_is_occupied(root, entry.kept); });
  entries.insert(entries.end(), added.begin(), added.end());
  return entries;
}

bool is_list_name(const std::string& kept) { return kept == kQuarantineListName || kept == kUnreportedListName; }

}  // namespace

fs::path quarantine_folder(const fs::path& root) { return runtime_folder(root) / kQuarantineFolderName; }

fs::path quarantine_list_path(const fs::path& root) { return quarantine_folder(root) / kQuarantineListName; }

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

Result<std::string> free_quarantine_place(const fs::path& root, const std::string& wanted,
                                          const std::set<std::string>& planned) {
  for (unsigned attempt = 0; attempt < kMaxPlaceAttempts; ++attempt) {
    std::string candidate = attempt == 0 ? wanted : wanted + "." + std::to_string(attempt);
    if (is_list_name(candidate) || planned.contains(candidate)) continue;
    const fs::path place = quarantine_folder(root) / candidate;
    const auto occupied = platform::entry_exists(place.native());
    if (!occupied) return std::unexpected(project_file_error(place, occupied.error()));
    if (!*occupied) return candidate;
  }
  return std::unexpected(
      CoreError::io(quarantine_folder(root).native(), std::make_error_code(std::errc::file_exists)));
}

Result<void> record_quarantine_moves(const fs::path& root, std::span<const QuarantineEntry> entries) {
  if (entries.empty()) return {};
  // The full list first: a move it lacks could never be listed again, while a move recorded but not
  // made is dropped the next time its place is found empty.
  const fs::path full = quarantine_list_path(root);
  TARVIX_TRY(platform::write_file_atomically(full.native(),
                                             quarantine_list_text(list_with(root, read_list(full), entries))));
  const fs::path unreported = unreported_list_path(root);
  return platform::write_file_atomically(unreported.native(),
                                         quarantine_list_text(list_with(root, read_list(unreported), entries)));
}

std::vector<QuarantineEntry> unreported_quarantine_moves(const fs::path& root) {
  return list_with(root, read_list(unreported_list_path(root)), {});
}

bool has_unreported_quarantine_moves(const fs::path& root) {
  return platform::entry_exists(unreported_list_path(root).native()).value_or(false);
}

void acknowledge_quarantine_moves(const fs::path& root, std::span<const std::string> kept) {
  if (kept.empty()) return;
  const fs::path unreported = unreported_list_path(root);
  const std::set<std::string> named(kept.begin(), kept.end());
  std::vector<QuarantineEntry> left = read_list(unreported);
  std::erase_if(left, [&](const QuarantineEntry& entry) {
    return named.contains(entry.kept) || !place_is_occupied(root, entry.kept);
  });
  if (left.empty()) {
    (void)platform::remove_file_through_door(unreported.native());
    return;
  }
  (void)platform::write_file_atomically(unreported.native(), quarantine_list_text(left));
}

}  // namespace tarvix::project
