#include "project/export/version1_publication_leftovers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/file_read.hpp"
#include "platform/folder_tree.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "project/export/publication_folders.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// What a version 1 publication wrote into a backup folder it made: the token of its record ("mark",
// outside the project only), the destination's and the staging folder's names ("destination",
// "{destination}/{staging folder}", renamed "published" once the staged folder took the destination's
// place), that a message called the earlier export preserved, and that it was put back.
constexpr std::string_view kEarlierMark = ".tarvix-mark";
constexpr std::string_view kEarlierDestination = "destination";
constexpr std::string_view kEarlierPublished = "published";
constexpr std::string_view kEarlierPreserved = "preserved";
constexpr std::string_view kEarlierRestored = "restored";
// A token is 32 digits and two names far shorter than this.
constexpr std::size_t kEarlierRecordLimit = 4096;
// How deep, and over how many entries, the look for version 1 backups in "exports" goes.
constexpr std::size_t kExportsDepth = 16;
constexpr std::size_t kExportsEntries = 100'000;

// The content of the small regular file `path` (a link refused); none for anything else.
std::optional<std::string> small_file(const platform::Location& path) {
  const auto file = platform::InputFile::open(path, platform::FinalLink::refuse);
  if (!file || file->size() > kEarlierRecordLimit) return std::nullopt;
  auto content = platform::read_whole_open_file(*file);
  if (!content) return std::nullopt;
  return std::move(*content);
}

bool is_regular_file(const platform::Location& path) {
  const auto status = own_status(path);
  return status && S_ISREG(status->st_mode);
}

// Whether a version 1 backup was called preserved and never published: its earlier export goes back to
// a missing destination, as a version 2 record's unpublished backup does.
bool is_earlier_unpublished(const platform::Location& backup) {
  return is_regular_file(backup / std::string(kEarlierPreserved)) &&
         !something_at(backup / std::string(kEarlierPublished));
}

// The publication a version 1 backup in the project's "exports" folder tells of, when the backup is in
// exactly that version's form: a real folder named as a backup, holding its record of the
// destination ("destination" or "published") and nothing but what that version wrote there. That version
// recorded only its publications outside; inside, such a backup is the project's, and is settled as a
// recorded one is (its earlier export put back when it was cut short, then moved into quarantine).
std::optional<RecordedPublication> earlier_backup_in_exports(const platform::OpenFolder& root,
                                                             const fs::path& folder, const std::string& name) {
  const platform::Location backup = root / folder / name;
  const auto entries = platform::list_folder(backup);
  if (!entries) return std::nullopt;
  for (const platform::FolderEntry& entry : *entries) {
    const bool record = entry.is_regular_file && (entry.name == kEarlierMark || entry.name == kEarlierDestination ||
                                                  entry.name == kEarlierPublished || entry.name == kEarlierPreserved ||
                                                  entry.name == kEarlierRestored ||
                                                  platform::is_random_temporary_name(entry.name,
                                                                                     platform::kTemporaryFilePrefix));
    if (!record && !(entry.is_folder && entry.name == kPreviousFolder)) return std::nullopt;
  }
  auto text = small_file(backup / std::string(kEarlierPublished));
  if (!text) text = small_file(backup / std::string(kEarlierDestination));
  if (!text) return std::nullopt;
  const std::size_t separator = text->find('/');
  const std::string destination = text->substr(0, separator);
  const std::string staging = separator == std::string::npos ? std::string() : text->substr(separator + 1);
  if (destination.empty() || destination == "." || destination == ".." || destination.find('\0') != std::string::npos)
    return std::nullopt;
  const bool named_staging = platform::is_random_temporary_name(staging, kExportStagingPrefix);
  if (!staging.empty() && !named_staging) return std::nullopt;
  RecordedPublication publication;
  // Without the staging folder's name the publication gets a fresh one no folder has, for its record.
  publication.staging = named_staging ? staging : platform::random_temporary_name(kExportStagingPrefix);
  publication.record = root / runtime_folder() / ("publication-" + publication.staging);
  publication.destination = root.path() / folder / destination;
  publication.in_project = folder / destination;
  publication.backup = name;
  publication.unpublished = is_earlier_unpublished(backup);
  return publication;
}

}  // namespace

std::vector<std::string> find_earlier_backup(const platform::OpenFolder& parent, RecordedPublication& publication) {
  std::vector<std::string> marked;
  if (publication.single_file || publication.backup || !publication.earlier_mark) return marked;
  const auto entries = platform::list_folder(parent);
  if (!entries) return marked;
  for (const platform::FolderEntry& entry : *entries) {
    if (!entry.is_folder || !platform::is_random_temporary_name(entry.name, kExportBackupPrefix)) continue;
    if (small_file(parent / entry.name / std::string(kEarlierMark)) == publication.earlier_mark)
      marked.push_back(entry.name);
  }
  std::ranges::sort(marked);
  if (marked.size() != 1) return marked;
  publication.backup = marked.front();
  if (is_earlier_unpublished(parent / *publication.backup)) publication.unpublished = true;
  return {};
}

std::vector<RecordedPublication> earlier_backups_in_exports(const platform::OpenFolder& root,
                                                            const std::vector<RecordedPublication>& recorded) {
  std::vector<RecordedPublication> found;
  std::size_t budget = kExportsEntries;
  const auto visit = [&](const fs::path& relative, std::size_t depth, auto& self) -> void {
    const platform::Location folder = root / relative;
    auto entries = platform::list_folder(folder);
    if (!entries || entries->size() > budget) return;
    budget -= entries->size();
    std::ranges::sort(*entries, {}, &platform::FolderEntry::name);
    for (const platform::FolderEntry& entry : *entries) {
      if (!entry.is_folder || platform::is_random_temporary_name(entry.name, kExportStagingPrefix)) continue;
      if (!platform::is_random_temporary_name(entry.name, kExportBackupPrefix)) {
        if (depth < kExportsDepth) self(relative / entry.name, depth + 1, self);
        continue;
      }
      const fs::path absolute = root.path() / relative / entry.name;
      const bool is_recorded = std::ranges::any_of(recorded, [&](const RecordedPublication& publication) {
        return publication.backup && publication.destination.parent_path() / *publication.backup == absolute;
      });
      if (is_recorded) continue;
      if (auto publication = earlier_backup_in_exports(root, relative, entry.name))
        found.push_back(std::move(*publication));
    }
  };
  // A link in the place of "exports" leads out of the project: nothing there is the project's.
  if (is_real_folder(root / project_exports_folder())) visit(project_exports_folder(), 0, visit);
  return found;
}

}  // namespace tarvix::project
