#include "platform/write_journal.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/descriptor_io.hpp"
#include "platform/file_read.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/project_door.hpp"

namespace tarvix::platform {

struct WriteJournal::Entry {
  FolderIdentity folder;
  Location file;
};

namespace {

// The journals kept in this process. Most processes keep none: a write then looks no further than the
// count.
struct KeptJournals {
  std::mutex mutex;
  std::vector<std::shared_ptr<WriteJournal::Entry>> entries;
  std::atomic<std::size_t> count{0};
};

KeptJournals& kept_journals() {
  static KeptJournals kept;
  return kept;
}

std::optional<Location> journal_file_for(const FolderIdentity& folder) {
  KeptJournals& kept = kept_journals();
  std::lock_guard guard(kept.mutex);
  for (const auto& entry : kept.entries)
    if (entry->folder == folder) return entry->file;
  return std::nullopt;
}

}  // namespace

WriteJournal WriteJournal::keep(const OpenFolder& folder, Location file) {
  auto entry = std::make_shared<Entry>(Entry{folder.identity(), std::move(file)});
  KeptJournals& kept = kept_journals();
  std::lock_guard guard(kept.mutex);
  std::erase_if(kept.entries, [&](const auto& other) { return other->folder == entry->folder; });
  kept.entries.push_back(entry);
  kept.count = kept.entries.size();
  return WriteJournal(std::move(entry));
}

WriteJournal::~WriteJournal() {
  if (!entry_) return;
  KeptJournals& kept = kept_journals();
  std::lock_guard guard(kept.mutex);
  std::erase(kept.entries, entry_);
  kept.count = kept.entries.size();
}

std::error_code note_write_beneath(const Location& target) {
  if (kept_journals().count == 0 || target.folder() == nullptr) return {};
  const auto file = journal_file_for(target.folder()->identity());
  if (!file) return {};
  std::string line = target.path().native();
  line.push_back('\0');
  const auto opened = open_through_door(*file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A journal whose folder is gone (its change settled meanwhile) has no reader left to mislead.
  if (!opened) return opened.error() == std::errc::no_such_file_or_directory ? std::error_code() : opened.error();
  const OwnedDescriptor descriptor(*opened);
  return write_all(descriptor.get(), std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

std::set<std::string> read_write_journal(const Location& file, std::size_t limit) {
  std::set<std::string> entries;
  const auto text = read_regular_file_bounded(file, limit);
  if (!text) return entries;
  std::string_view rest = *text;
  // A last entry without its NUL was cut short: it names no write that happened.
  while (true) {
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) break;
    entries.emplace(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return entries;
}

}  // namespace tarvix::platform
