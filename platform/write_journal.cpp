/*
 * Logs the changes about to be made beneath a folder to an append-only file, and parses such a
 * file back into records. begin() writes the first line and puts the journal on a process-wide
 * list. The note_ functions find it there by the folder's identity, format their records as text
 * and pass them to append_records. A caller has to note a change first and make it only when the
 * returned error is empty. One lock guards the list and another each journal's file.
 * read_change_journal works from the file alone and needs no journal on the list.
 */
#include "platform/write_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/descriptor_io.hpp"
#include "platform/file_read.hpp"
#include "platform/folder_tree.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/project_door.hpp"
#include "platform/sha256.hpp"

namespace tarvix::platform {

namespace {

// The number at the end settles the record layout: read_change_journal chooses how to parse puts
// by comparing this whole line.
constexpr std::string_view kJournalFirstLine = "tarvix change journal 2";
// A version 1 journal: its puts carry no digest.
constexpr std::string_view kDigestlessJournalFirstLine = "tarvix change journal 1";
// The space belongs to each word and keeps the prefixes apart: "made-folder x" does not start with
// "made ", so parse_record can test them in any order.
constexpr std::string_view kPutWord = "put ";
constexpr std::string_view kRemovedWord = "removed ";
constexpr std::string_view kMadeFileWord = "made ";
constexpr std::string_view kMadeFolderWord = "made-folder ";
// One character long, so the length test in parse_digest could not take it for a digest.
constexpr std::string_view kNoDigest = "-";
constexpr std::size_t kDigestChunk = 1 << 16;
// The program's own records beneath the folder are never part of a change to undo.
constexpr std::string_view kProgramFolderName = ".tarvix";

// Has to be called straight after the failing system call, before another call can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// Shared by the WriteJournal and the list. A note that has looked it up holds a reference too, so
// the descriptor stays open until that note ends, even if the journal is dropped meanwhile.
// `folder` is set before the entry is listed and not changed afterwards.
struct WriteJournal::Entry {
  FolderIdentity folder;
  OwnedDescriptor file;
  // Held over the whole of an append, from reading the size to cutting back, so that a cut cannot
  // take off another thread's records. It also guards `broken`.
  std::mutex mutex;
  // Set once an entry was cut short and could not be taken back: no later entry may follow it.
  bool broken = false;
};

namespace {

// The journals kept in this process. Most processes keep none: a change then looks no further than the
// count.
struct KeptJournals {
  // Guards `entries`. `count` is written under it too, but read without it.
  std::mutex mutex;
  std::vector<std::shared_ptr<WriteJournal::Entry>> entries;
  std::atomic<std::size_t> count{0};
};

KeptJournals& kept_journals() {
  static KeptJournals kept;
  return kept;
}

// Gives the journal of the folder `place` was opened under, or null. The unlocked count is only a
// shortcut: when it is not 0, the search under the lock decides.
std::shared_ptr<WriteJournal::Entry> journal_for(const Location& place) {
  if (kept_journals().count == 0 || place.folder() == nullptr) return nullptr;
  const FolderIdentity folder = place.folder()->identity();
  KeptJournals& kept = kept_journals();
  std::lock_guard guard(kept.mutex);
  for (const auto& entry : kept.entries)
    if (entry->folder == folder) return entry;
  return nullptr;
}

// Compares whole path components at any depth: "a/.tarvix/b" matches, "a/.tarvix2/b" does not.
bool is_program_record(const std::filesystem::path& path) {
  return std::any_of(path.begin(), path.end(), [](const std::filesystem::path& part) { return part == kProgramFolderName; });
}

// For device 5, inode 12, size 3, time 100 s and 7 ns, no digest and path "a/b c" this appends
// "put 5 12 3 100 7 - a/b c" and a NUL. The path comes last because it may hold spaces, which end
// every field before it.
void append_put(std::string& text, const std::string& path, const struct stat& status,
                const std::optional<Sha256Digest>& digest) {
  const FileStamp stamp = stamp_of(status);
  text += kPutWord;
  for (const std::int64_t number :
       {static_cast<std::int64_t>(stamp.identity.device), static_cast<std::int64_t>(stamp.identity.inode),
        static_cast<std::int64_t>(stamp.size), stamp.modified_seconds, stamp.modified_nanoseconds}) {
    text += std::to_string(number);
    text.push_back(' ');
  }
  text += digest ? to_hex(*digest) : std::string(kNoDigest);
  text.push_back(' ');
  text += path;
  text.push_back('\0');
}

void append_word_and_path(std::string& text, std::string_view word, const std::string& path) {
  text += word;
  text += path;
  text.push_back('\0');
}

void append_removed(std::string& text, const std::string& path) { append_word_and_path(text, kRemovedWord, path); }

enum class Flush : bool { no, yes };

// Appends `records` to the journal, before the change they name is made, and flushes them where asked.
// A record cut short is taken back, so that the next one starts clean.
std::error_code append_records(WriteJournal::Entry& entry, std::string_view records, Flush flush = Flush::yes) {
  std::lock_guard guard(entry.mutex);
  // After a failed cut the file may end in half a record, and anything appended would be read as
  // part of it. Every later note therefore fails, and with it the change it was to enter.
  if (entry.broken) return std::make_error_code(std::errc::io_error);
  struct stat before {};
  // The size before the write is the point to cut back to.
  if (::fstat(entry.file.get(), &before) != 0) return last_error();
  std::error_code error =
      write_all(entry.file.get(), std::span(reinterpret_cast<const std::uint8_t*>(records.data()), records.size()));
  if (!error && flush == Flush::yes) error = sync_descriptor(entry.file.get());
  // If the file was 100 bytes long and a 40-byte append stopped after 15, it is cut back to 100. A
  // failed flush takes the records back as well, since their change will not be made. The first
  // error is returned even when the cut succeeds.
  if (error && ::ftruncate(entry.file.get(), before.st_size) != 0) entry.broken = true;
  return error;
}

// Takes one number and the space after it off the front: "12 34 x" gives 12 and leaves "34 x". An
// empty field, stray characters or a value beyond 64 bits gives none and leaves `rest` as it was.
std::optional<std::int64_t> read_number(std::string_view& rest) {
  const std::size_t end = rest.find(' ');
  if (end == std::string_view::npos) return std::nullopt;
  std::int64_t number = 0;
  const auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, number);
  if (error != std::errc() || stop != rest.data() + end) return std::nullopt;
  rest.remove_prefix(end + 1);
  return number;
}

std::optional<Sha256Digest> parse_digest(std::string_view hex) {
  Sha256Digest digest{};
  if (hex.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t index = 0; index < digest.size(); ++index) {
    // Each byte is read from its own two digits. The test on `stop` refuses a pair such as "a-",
    // where the conversion succeeds after one digit.
    const auto [stop, error] = std::from_chars(hex.data() + 2 * index, hex.data() + 2 * index + 2, digest[index], 16);
    if (error != std::errc() || stop != hex.data() + 2 * index + 2) return std::nullopt;
  }
  return digest;
}

// The digest field of a put: a digest, "-" for none (nullopt inside), or nothing usable.
std::optional<std::optional<Sha256Digest>> read_digest(std::string_view& rest) {
  const std::size_t end = rest.find(' ');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  if (field == kNoDigest) return std::optional<Sha256Digest>();
  auto digest = parse_digest(field);
  if (!digest) return std::nullopt;
  return digest;
}

// `text` is one record without its NUL. None means that it is malformed, which makes the reader
// refuse the whole journal.
std::optional<ChangeRecord> parse_record(std::string_view text, bool with_digest) {
  ChangeRecord record;
  for (const auto& [word, kind] : {std::pair{kRemovedWord, ChangeRecord::Kind::removed},
                                   std::pair{kMadeFileWord, ChangeRecord::Kind::made_file},
                                   std::pair{kMadeFolderWord, ChangeRecord::Kind::made_folder}}) {
    // The "made" words are unknown to a version 1 journal. There such a record falls through to
    // the put test, fails it and is refused.
    if (!text.starts_with(word) || (kind != ChangeRecord::Kind::removed && !with_digest)) continue;
    record.kind = kind;
    record.path = std::string(text.substr(word.size()));
    return record.path.empty() ? std::nullopt : std::optional(record);
  }
  if (!text.starts_with(kPutWord)) return std::nullopt;
  text.remove_prefix(kPutWord.size());
  std::int64_t numbers[5] = {};
  // The order is the one append_put writes: device, inode, size, seconds, nanoseconds.
  for (std::int64_t& number : numbers) {
    const auto read = read_number(text);
    if (!read) return std::nullopt;
    number = *read;
  }
  // In a version 1 journal the path starts right after the fifth number, so nothing may be taken
  // off here: a path beginning "- " would lose its start.
  if (with_digest) {
    auto digest = read_digest(text);
    if (!digest) return std::nullopt;
    record.digest = *digest;
  }
  // Device and inode were written as signed numbers, so one above the signed range stands in the
  // file as a negative. Casting back restores the original value.
  record.stamp = FileStamp{{static_cast<std::uint64_t>(numbers[0]), static_cast<std::uint64_t>(numbers[1])},
                           static_cast<std::uint64_t>(numbers[2]), numbers[3], numbers[4]};
  record.path = std::string(text);
  return record.path.empty() ? std::nullopt : std::optional(record);
}

}  // namespace

std::expected<WriteJournal, std::error_code> WriteJournal::begin(const OpenFolder& folder, const Location& file) {
  // O_APPEND makes each write land at the current end, also after append_records has cut the file
  // back. O_TRUNC drops whatever an earlier journal left under this name.
  const auto opened = open_through_door(file, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!opened) return std::unexpected(opened.error());
  auto entry = std::make_shared<Entry>();
  entry->folder = folder.identity();
  entry->file = OwnedDescriptor(*opened);
  std::string first(kJournalFirstLine);
  first.push_back('\0');
  // The first line is on disk before the entry is listed, so no record can come ahead of it. On
  // failure nothing is listed.
  if (const auto error = append_records(*entry, first)) return std::unexpected(error);
  KeptJournals& kept = kept_journals();
  std::lock_guard guard(kept.mutex);
  // A replaced journal's object still owns its entry, but notes no longer find it, and its
  // destructor then has nothing to erase.
  std::erase_if(kept.entries, [&](const auto& other) { return other->folder == entry->folder; });
  kept.entries.push_back(entry);
  kept.count = kept.entries.size();
  return WriteJournal(std::move(entry));
}

WriteJournal::~WriteJournal() {
  if (!entry_) return;
  KeptJournals& kept = kept_journals();
  std::lock_guard guard(kept.mutex);
  // Erases by pointer and not by folder, so dropping a replaced journal leaves its successor on
  // the list.
  std::erase(kept.entries, entry_);
  kept.count = kept.entries.size();
}

// Makes the same two tests as note_write_beneath, so a writer is told to take a digest just where
// a put would be entered.
bool journal_kept_beneath(const Location& place) { return journal_for(place) != nullptr && !is_program_record(place.path()); }

std::error_code note_write_beneath(const Location& target, const std::string& temporary_name,
                                   const struct stat& written, const std::optional<Sha256Digest>& digest) {
  const auto entry = journal_for(target);
  // No error also means that there was nothing to enter, and the caller may go on.
  if (!entry || is_program_record(target.path())) return {};
  // The file stands under its temporary name until the rename: a kill before it leaves it there, and the
  // rollback knows it as the operation's by this first record.
  std::string records;
  // A rename keeps inode, size and modification time, so one stamp and digest fit both names. For
  // target "data/a" and temporary name "t1" the records name "data/t1" and "data/a", in a single
  // append that is taken back as a whole if it fails.
  append_put(records, (target.path().parent_path() / temporary_name).native(), written, digest);
  append_put(records, target.path().native(), written, digest);
  return append_records(*entry, records);
}

std::error_code note_creation_beneath(const Location& place, bool folder) {
  const auto entry = journal_for(place);
  if (!entry || is_program_record(place.path())) return {};
  std::string record;
  append_word_and_path(record, folder ? kMadeFolderWord : kMadeFileWord, place.path().native());
  // A kill keeps what was written; a power loss keeps no new name without the flushed records that
  // follow it, or without the folder flush after its creation, which the next flushed record precedes.
  return append_records(*entry, record, Flush::no);
}

std::expected<Sha256Digest, std::error_code> digest_of_open_file(int descriptor) {
  Sha256Hasher hasher;
  std::string chunk(kDigestChunk, '\0');
  for (off_t offset = 0;;) {
    // pread leaves the descriptor's own offset alone, so the caller's position in the file does
    // not move. An interrupted read is repeated at the same offset.
    const ssize_t got = ::pread(descriptor, chunk.data(), chunk.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) break;
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    offset += got;
  }
  return hasher.finish();
}

// Does not look whether the file exists, so a record may name a removal that then finds nothing.
std::error_code note_removal_beneath(const Location& target) {
  const auto entry = journal_for(target);
  if (!entry || is_program_record(target.path())) return {};
  std::string record;
  append_removed(record, target.path().native());
  return append_records(*entry, record);
}

std::error_code note_rename_beneath(const Location& from, const Location& to) {
  const auto entry = journal_for(from);
  if (!entry) return {};
  // The status is taken before the rename, while the file still stands at `from`. If it is
  // missing, nothing is entered and the rename itself is left to report that.
  const auto moved = status_through_door(from, false);
  if (!moved) return moved.error() == std::errc::no_such_file_or_directory ? std::error_code() : moved.error();
  std::string records;
  // Each name is judged by itself: a move out of a program folder enters only the put, a move into
  // one only the removal, and a move within one nothing. The put has no digest because the content
  // is not read here.
  if (!is_program_record(from.path())) append_removed(records, from.path().native());
  if (!is_program_record(to.path())) append_put(records, to.path().native(), *moved, std::nullopt);
  if (records.empty()) return {};
  return append_records(*entry, records);
}

std::expected<std::optional<std::vector<ChangeRecord>>, std::error_code> read_change_journal(const Location& file,
                                                                                            std::size_t limit) {
  const auto text = read_regular_file_bounded(file, limit);
  // A missing file gives an empty optional, while a journal with only its first line gives an
  // empty list.
  if (!text && text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (!text) return std::unexpected(text.error());
  std::string_view rest = *text;
  // Without a NUL, `first` is the whole text and the next test refuses it: a journal cut short
  // within its first line is an error, unlike one cut within a later record.
  const std::size_t first_end = rest.find('\0');
  const std::string_view first = rest.substr(0, first_end);
  if (first_end == std::string_view::npos || (first != kJournalFirstLine && first != kDigestlessJournalFirstLine))
    return std::unexpected(std::make_error_code(std::errc::bad_message));
  const bool with_digest = first == kJournalFirstLine;
  rest.remove_prefix(first_end + 1);
  std::vector<ChangeRecord> records;
  // A last record without its NUL was cut short: it names no change that happened.
  for (std::size_t end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
    if (end > kLongestChangeRecord) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    auto record = parse_record(rest.substr(0, end), with_digest);
    // One bad record refuses the whole journal, so a caller does not get a partial list. Two NULs
    // in a row count as such, since they enclose an empty record.
    if (!record) return std::unexpected(std::make_error_code(std::errc::bad_message));
    records.push_back(std::move(*record));
    rest.remove_prefix(end + 1);
  }
  return records;
}

}  // namespace tarvix::platform
