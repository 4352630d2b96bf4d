#include "project/export/publication_records.hpp"

#include <limits.h>

#include <algorithm>
#include <string_view>
#include <utility>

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
constexpr std::string_view kBackupLine = "backup ";
constexpr std::string_view kFileLine = "file ";
constexpr std::string_view kUnpublishedLine = "unpublished";
constexpr std::string_view kRestoredLine = "restored";
constexpr std::string_view kEarlierMarkLine = "mark ";
// An earlier build's token: 32 hexadecimal digits.
constexpr std::size_t kEarlierMarkSize = 32;
// A destination's path and a few file names are far shorter.
constexpr std::size_t kRecordLimit = 8 * PATH_MAX;

platform::Location record_path(const platform::OpenFolder& root, const std::string& staging) {
  return root / runtime_folder() / (std::string(kRecordPrefix) + staging);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string record_text(const fs::path& destination, const std::optional<std::string>& backup,
                        const std::vector<std::string>& files, bool unpublished, bool restored) {
  std::string text = destination.native();
  if (backup) text += "\n" + std::string(kBackupLine) + *backup;
  for (const std::string& name : files) text += "\n" + std::string(kFileLine) + name;
  if (unpublished) text += "\n" + std::string(kUnpublishedLine);
  if (restored) text += "\n" + std::string(kRestoredLine);
  return text;
}

bool is_earlier_mark(std::string_view token) {
  return token.size() == kEarlierMarkSize &&
         std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the lines after the destination; what is not a line of this build's is passed over.
void parse_record_lines(std::string_view lines, RecordedPublication& publication) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    if (line.starts_with(kBackupLine)) {
      const std::string_view name = line.substr(kBackupLine.size());
      if (platform::is_random_temporary_name(name, kExportBackupPrefix)) publication.backup = std::string(name);
    } else if (line.starts_with(kFileLine) && is_plain_name(line.substr(kFileLine.size()))) {
      publication.files.emplace_back(line.substr(kFileLine.size()));
    } else if (line == kUnpublishedLine) {
      publication.unpublished = true;
    } else if (line == kRestoredLine) {
      publication.restored = true;
    } else if (line.starts_with(kEarlierMarkLine) && is_earlier_mark(line.substr(kEarlierMarkLine.size()))) {
      publication.earlier_mark = std::string(line.substr(kEarlierMarkLine.size()));
    }
  }
}

}  // namespace

std::optional<fs::path> project_exports_path(const platform::OpenFolder& root, const fs::path& destination) {
  const auto entered = platform::enter_typed_path(destination, &root, platform::FinalName::kept);
  if (!entered || !lies_in_exports_folder(root, entered->place)) return std::nullopt;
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
    const std::string_view whole = *text;
    const std::size_t line_end = whole.find('\n');
    const fs::path destination(std::string(whole.substr(0, line_end)));
    if (!destination.is_absolute() || !destination.has_filename()) continue;
    RecordedPublication publication{record, destination.lexically_normal(), staging, {}, {}, {}, single_file, false,
                                    false};
    if (line_end != std::string_view::npos) parse_record_lines(whole.substr(line_end + 1), publication);
    found.push_back(std::move(publication));
  }
  std::ranges::sort(found, {}, [](const RecordedPublication& publication) { return publication.record.path(); });
  return found;
}

Result<void> rewrite_publication_record(const RecordedPublication& publication) {
  return platform::write_whole_file(
      publication.record,
      record_text(publication.destination, publication.backup, publication.files, publication.unpublished,
                  publication.restored),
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
  return write_text(record_path(root, plan.staging), record_text(destination, plan.backup, plan.files, false, false),
                    parent, {plan.staging, plan.backup});
}

Result<PublicationRecord> PublicationRecord::write_single(const platform::OpenFolder& root,
                                                          const platform::Location& parent, const fs::path& destination,
                                                          const std::string& temporary_name) {
  return write_text(record_path(root, temporary_name), record_text(destination, std::nullopt, {}, false, false),
                    parent, {temporary_name});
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
