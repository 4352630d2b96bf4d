#include "project/export/publication_records.hpp"

#include <limits.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/folder_tree.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "project/export/export_publication.hpp"
#include "project/export/publication_folders.hpp"
#include "project/read_model/export_policy.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "project/runtime/runtime_records.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordPrefix = "publication-";
// A version 2 record opens with this line; a version 1 record opens with the destination's absolute path,
// which never takes this form.
constexpr std::string_view kRecordHeader = "tarvix publication 2";
constexpr std::string_view kDestinationLine = "destination ";
constexpr std::string_view kBackupLine = "backup ";
constexpr std::string_view kFileLine = "file ";
constexpr std::string_view kUnpublishedLine = "unpublished";
constexpr std::string_view kRestoredLine = "restored";
constexpr std::string_view kEarlierMarkLine = "mark ";
// A version 1 record's token: 32 hexadecimal digits.
constexpr std::size_t kEarlierMarkSize = 32;
// A destination's path and a few file names are far shorter, even with every byte escaped.
constexpr std::size_t kRecordLimit = 8 * PATH_MAX;

platform::Location record_path(const platform::OpenFolder& root, const std::string& staging) {
  return root / runtime_folder() / (std::string(kRecordPrefix) + staging);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A name's bytes on one line: a line feed, any other control character and "%" are written as "%"
// and two hexadecimal digits, so that any name a folder may hold is kept whole and the line ends where
// the record's line does.
std::string escaped(std::string_view bytes) {
  std::string line;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '%') {
      line += fmt::format("%{:02X}", byte);
    } else {
      line += c;
    }
  }
  return line;
}

std::optional<unsigned char> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return std::nullopt;
}

// The bytes `escaped` wrote; none for a line it cannot have written (a "%" without two digits after
// it, a raw control character, an escaped NUL).
std::optional<std::string> unescaped(std::string_view line) {
  std::string bytes;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (line[at] != '%') {
      bytes += line[at];
      continue;
    }
    if (line.size() - at < 3) return std::nullopt;
    const auto high = hex_digit(line[at + 1]);
    const auto low = hex_digit(line[at + 2]);
    if (!high || !low || (*high == 0 && *low == 0)) return std::nullopt;
    bytes += static_cast<char>(*high * 16 + *low);
    at += 2;
  }
  return bytes;
}

// The destination as a record names it: relative to the project root when it lies in the project's
// exports folder, so that a moved project still finds it and a copy finds its own; else absolute.
fs::path recorded_destination(const platform::OpenFolder& root, const fs::path& destination) {
  return project_exports_path(root, destination).value_or(destination);
}

std::string record_text(const fs::path& recorded, const std::optional<std::string>& backup,
                        const std::vector<std::string>& files, bool unpublished, bool restored) {
  std::string text = std::string(kRecordHeader) + "\n" + std::string(kDestinationLine) + escaped(recorded.native());
  if (backup) text += "\n" + std::string(kBackupLine) + escaped(*backup);
  for (const std::string& name : files) text += "\n" + std::string(kFileLine) + escaped(name);
  if (unpublished) text += "\n" + std::string(kUnpublishedLine);
  if (restored) text += "\n" + std::string(kRestoredLine);
  return text;
}

bool is_earlier_mark(std::string_view token) {
  return token.size() == kEarlierMarkSize &&
         std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One line after the first; what is not a line of the record's version is passed over. A version 2
// record's names are escaped, a version 1 record's raw.
void parse_record_line(std::string_view line, bool escaped_names, RecordedPublication& publication) {
  const auto name = [&](std::string_view value) -> std::optional<std::string> {
    if (!escaped_names) return std::string(value);
    return unescaped(value);
  };
  if (line.starts_with(kBackupLine)) {
    const auto backup = name(line.substr(kBackupLine.size()));
    if (backup && platform::is_random_temporary_name(*backup, kExportBackupPrefix)) publication.backup = *backup;
  } else if (line.starts_with(kFileLine)) {
    const auto file = name(line.substr(kFileLine.size()));
    if (file && is_plain_name(*file)) publication.files.push_back(*file);
  } else if (line == kUnpublishedLine) {
    publication.unpublished = true;
  } else if (line == kRestoredLine) {
    publication.restored = true;
  } else if (!escaped_names && line.starts_with(kEarlierMarkLine) &&
             is_earlier_mark(line.substr(kEarlierMarkLine.size()))) {
    publication.earlier_mark = std::string(line.substr(kEarlierMarkLine.size()));
  }
}

// A path below the project root that names no place above it.
bool is_plain_relative_path(const fs::path& path) {
  if (path.empty() || !path.is_relative() || !path.has_filename()) return false;
  return std::ranges::none_of(path, [](const fs::path& part) { return part.empty() || part == "." || part == ".."; });
}

// Where the record's destination lies: a version 2 record's "destination" line, relative to `root` or
// absolute; a version 1 record's first line, always absolute. False when the record names none.
bool read_destination(const platform::OpenFolder& root, std::string_view line, bool escaped_names,
                      RecordedPublication& publication) {
  if (!escaped_names) {
    const fs::path destination{std::string(line)};
    if (!destination.is_absolute() || !destination.has_filename()) return false;
    publication.destination = destination.lexically_normal();
    return true;
  }
  if (!line.starts_with(kDestinationLine)) return false;
  const auto bytes = unescaped(line.substr(kDestinationLine.size()));
  if (!bytes) return false;
  const fs::path recorded{*bytes};
  if (recorded.is_absolute()) {
    if (!recorded.has_filename()) return false;
    publication.destination = recorded.lexically_normal();
    return true;
  }
  if (!is_plain_relative_path(recorded)) return false;
  publication.in_project = recorded;
  publication.destination = root.path() / recorded;
  return true;
}

// The publication `text` records, read without trusting it: none when it names no destination.
std::optional<RecordedPublication> parse_record(const platform::OpenFolder& root, std::string_view text,
                                                RecordedPublication publication) {
  const bool escaped_names = text.starts_with(std::string(kRecordHeader) + "\n");
  if (escaped_names) text.remove_prefix(kRecordHeader.size() + 1);
  const std::size_t first_end = text.find('\n');
  if (!read_destination(root, text.substr(0, first_end), escaped_names, publication)) return std::nullopt;
  std::string_view lines = first_end == std::string_view::npos ? std::string_view() : text.substr(first_end + 1);
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    parse_record_line(lines.substr(0, end), escaped_names, publication);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
  }
  return publication;
}

constexpr std::string_view kPublishedPrefix = "published-";
constexpr std::string_view kPublishedHeader = "tarvix published 1";

// The record's name for a destination as records name it: FNV-1a of its bytes, so that each
// destination has one record and the next publication there replaces it.
platform::Location published_record_path(const platform::OpenFolder& root, const fs::path& recorded) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : recorded.native()) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return root / runtime_folder() / fmt::format("{}{:016x}", kPublishedPrefix, hash);
}

// "file {size} {seconds} {nanoseconds} {name}"; none for a line of any other form.
std::optional<PublishedFile> parse_published_file(std::string_view line) {
  if (!line.starts_with(kFileLine)) return std::nullopt;
  line.remove_prefix(kFileLine.size());
  PublishedFile file;
  const auto number = [&line](auto& value) {
    const std::size_t end = line.find(' ');
    if (end == std::string_view::npos) return false;
    const auto [at, error] = std::from_chars(line.data(), line.data() + end, value);
    const bool whole = error == std::errc() && at == line.data() + end;
    line.remove_prefix(end + 1);
    return whole;
  };
  if (!number(file.size) || !number(file.modified_seconds) || !number(file.modified_nanoseconds)) return std::nullopt;
  auto name = unescaped(line);
  if (!name || !is_plain_name(*name)) return std::nullopt;
  file.name = *std::move(name);
  return file;
}

}  // namespace

std::vector<PublishedFile> recorded_published_files(const platform::OpenFolder& root, const fs::path& destination) {
  const fs::path recorded = recorded_destination(root, destination);
  const auto text = read_runtime_record(published_record_path(root, recorded), kRecordLimit);
  std::vector<PublishedFile> files;
  if (!text) return files;
  std::string_view lines = *text;
  const std::string opening =
      std::string(kPublishedHeader) + "\n" + std::string(kDestinationLine) + escaped(recorded.native());
  // Another destination's record under the same name names nothing here.
  if (!lines.starts_with(opening + "\n")) return files;
  lines.remove_prefix(opening.size() + 1);
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    if (auto file = parse_published_file(lines.substr(0, end))) files.push_back(*std::move(file));
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
  }
  return files;
}

void record_published_files(const platform::OpenFolder& root, const platform::Location& published,
                            const fs::path& destination, const std::vector<std::string>& names) {
  const fs::path recorded = recorded_destination(root, destination);
  std::string text = std::string(kPublishedHeader) + "\n" + std::string(kDestinationLine) + escaped(recorded.native());
  for (const std::string& name : names) {
    const auto status = platform::status_through_door(published / name, false);
    if (!status) continue;
    text += fmt::format("\n{}{} {} {} {}", kFileLine, status->st_size, status->st_mtim.tv_sec,
                        status->st_mtim.tv_nsec, escaped(name));
  }
  (void)platform::write_whole_file(published_record_path(root, recorded), text,
                                   platform::AtomicWriteOptions{platform::ExistingTarget::replace, true});
}

std::optional<fs::path> project_exports_path(const platform::OpenFolder& root, const fs::path& destination) {
  const auto entered = platform::enter_typed_path(destination, &root, platform::FinalName::kept);
  if (!entered || !within_exports_folder(root, *entered)) return std::nullopt;
  return entered->place.path();
}

bool lies_in_project_exports(const platform::OpenFolder& root, const fs::path& destination) {
  return project_exports_path(root, destination).has_value();
}

std::vector<std::string> RecordedPublication::own_names() const {
  std::vector<std::string> names{staging};
  if (backup) names.push_back(*backup);
  return names;
}

std::vector<RecordedPublication> recorded_publications(const platform::OpenFolder& root) {
  std::vector<RecordedPublication> found;
  const auto entries = platform::list_folder(root / runtime_folder());
  if (!entries) return found;
  for (const platform::FolderEntry& entry : *entries) {
    if (!entry.is_regular_file || !entry.name.starts_with(kRecordPrefix)) continue;
    const std::string staging = entry.name.substr(kRecordPrefix.size());
    const bool single_file = platform::is_random_temporary_name(staging, platform::kTemporaryFilePrefix);
    if (!single_file && !platform::is_random_temporary_name(staging, kExportStagingPrefix)) continue;
    const platform::Location record = root / runtime_folder() / entry.name;
    const auto text = read_runtime_record(record, kRecordLimit);
    if (!text) continue;
    RecordedPublication publication;
    publication.record = record;
    publication.staging = staging;
    publication.single_file = single_file;
    if (auto parsed = parse_record(root, *text, std::move(publication))) found.push_back(*std::move(parsed));
  }
  std::ranges::sort(found, {}, [](const RecordedPublication& publication) { return publication.record.path(); });
  return found;
}

Result<void> rewrite_publication_record(const RecordedPublication& publication) {
  return platform::write_whole_file(
      publication.record,
      record_text(publication.in_project.value_or(publication.destination), publication.backup, publication.files,
                  publication.unpublished, publication.restored),
      platform::AtomicWriteOptions{platform::ExistingTarget::replace, true});
}

Result<PublicationRecord> PublicationRecord::write_text(const platform::Location& record, const std::string& text,
                                                        const platform::Location& parent,
                                                        std::vector<std::string> names) {
  // On disk, with its folder, before anything of the publication is made.
  TARVIX_TRY(platform::write_whole_file(record, text,
                                        platform::AtomicWriteOptions{platform::ExistingTarget::replace, true}));
  return PublicationRecord(record, text, parent, std::move(names));
}

Result<PublicationRecord> PublicationRecord::write(const platform::OpenFolder& root, const platform::Location& parent,
                                                   const fs::path& destination, const PublicationPlan& plan) {
  return write_text(record_path(root, plan.staging),
                    record_text(recorded_destination(root, destination), plan.backup, plan.files, false, false), parent,
                    {plan.staging, plan.backup});
}

Result<PublicationRecord> PublicationRecord::write_single(const platform::OpenFolder& root,
                                                          const platform::Location& parent, const fs::path& destination,
                                                          const std::string& temporary_name) {
  return write_text(record_path(root, temporary_name),
                    record_text(recorded_destination(root, destination), std::nullopt, {}, false, false), parent,
                    {temporary_name});
}

void PublicationRecord::note_unpublished() const {
  if (!record_) return;
  (void)platform::write_whole_file(*record_, text_ + "\n" + std::string(kUnpublishedLine),
                                   platform::AtomicWriteOptions{platform::ExistingTarget::replace, true});
}

PublicationRecord::PublicationRecord(PublicationRecord&& other) noexcept
    : record_(std::exchange(other.record_, std::nullopt)),
      text_(std::move(other.text_)),
      parent_(std::move(other.parent_)),
      names_(std::move(other.names_)) {}

PublicationRecord::~PublicationRecord() {
  // A staging folder, temporary file or backup this run could not remove keeps the record, so that
  // every later command names it.
  if (!record_ || std::ranges::any_of(names_, [&](const std::string& name) { return something_at(parent_ / name); }))
    return;
  (void)platform::remove_file_through_door(*record_);
}

}  // namespace tarvix::project
