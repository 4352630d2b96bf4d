// The journal of what a change to a held folder does to the files beneath it, kept so that the change
// can be undone after a kill: while a journal is kept for a folder, every atomic write (platform/files)
// that lands a file beneath that folder, through any handle of it in this process, enters a record of it
// in the journal's file, under its temporary name and under the name it takes, and flushes those records
// to disk, before the file takes its name; a removal or a rename of a file beneath the folder is entered
// the same way by the code that makes it, before it is made. A new name (an atomic write's temporary
// file, a folder) is entered before it is made, without a flush: the kernel keeps what was written
// against a kill, and a power loss cannot keep the new name without the flushed records of the change
// that follows it. A record names the path below the folder and, for a file put there, which file it is
// by identity: device and inode, with its size and modification time in nanoseconds and, where the
// writer took it, the SHA-256 digest of its content, so that another hand that later rewrites that same
// inode in place, or copies another file over it keeping its size and time, is not taken for the
// change. Paths in a ".tarvix" entry (the program's own records) are not entered.
// The file begins with the line "tarvix change journal 2" and a NUL byte, then holds one record per
// change, each ended by a NUL byte (which no path holds): "put <device> <inode> <size> <seconds>
// <nanoseconds> <digest> <path>" (the digest in hexadecimal, or "-"), "removed <path>", "made <path>" (a
// temporary file) or "made-folder <path>". A version 1 journal begins "tarvix change journal 1" and its
// puts carry no digest. A last record without its NUL was cut short by a kill: its change
// never happened. An entry that cannot be made fails the change it enters, so the journal never misses a
// change that was made.
// Thread-safety: changes beneath the folder may run on any thread while the journal is kept (entries are
// made under a lock); one journal per folder at a time (keeping a second one for the same folder replaces
// the first).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/open_folder.hpp"
#include "platform/sha256.hpp"

namespace tarvix::platform {

// Which file stands at a path: its identity, and what an in-place rewrite of that inode would change.
struct FileStamp {
  FolderIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

inline FileStamp stamp_of(const struct stat& status) {
  return FileStamp{identity_of(status), static_cast<std::uint64_t>(status.st_size),
                   static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

// One change a journal recorded: a file put at `path` (its stamp, and its digest where the writer took
// it), the file at `path` removed, or a new temporary file or folder about to be made there.
struct ChangeRecord {
  enum class Kind : std::uint8_t { put, removed, made_file, made_folder };
  Kind kind = Kind::put;
  std::string path;  // below the journal's folder
  FileStamp stamp;   // of the file put there
  std::optional<Sha256Digest> digest;
  friend bool operator==(const ChangeRecord&, const ChangeRecord&) = default;
};

// The longest record a journal holds: a path the system could open, with the words and numbers before it.
inline constexpr std::size_t kLongestChangeRecord = 4096 + 256;

class WriteJournal {
 public:
  // Makes the journal file `file` with its first line, flushed (its folder is the caller's to flush),
  // and begins keeping the journal of changes beneath `folder` in it.
  static std::expected<WriteJournal, std::error_code> begin(const OpenFolder& folder, const Location& file);
  WriteJournal(WriteJournal&& other) noexcept = default;
  WriteJournal& operator=(WriteJournal&&) = delete;
  WriteJournal(const WriteJournal&) = delete;
  WriteJournal& operator=(const WriteJournal&) = delete;
  // Stops keeping it; the file stays.
  ~WriteJournal();

  struct Entry;

 private:
  explicit WriteJournal(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<Entry> entry_;  // none once moved from
};

// Whether a journal is kept for the folder `place` lies beneath (a writer then takes its digest).
bool journal_kept_beneath(const Location& place);
// Enters the file `written` (its status and, when taken, the digest of its content), standing as
// `temporary_name` beside `target` and about to take the name `target`, in the journal kept for the
// folder `target` lies beneath, if any: put under both names, in one flush. The file must not take the
// name when this gives an error.
std::error_code note_write_beneath(const Location& target, const std::string& temporary_name,
                                   const struct stat& written, const std::optional<Sha256Digest>& digest);
// Enters a temporary file (or, with `folder`, a folder) about to be made at `place`, not flushed. Nothing
// may be made there when this gives an error.
std::error_code note_creation_beneath(const Location& place, bool folder);
// The SHA-256 digest of the content of the file open at `descriptor`, read from its start.
std::expected<Sha256Digest, std::error_code> digest_of_open_file(int descriptor);
// Enters the removal of the file at `target`, about to be made.
std::error_code note_removal_beneath(const Location& target);
// Enters a rename of the file at `from` to `to`, about to be made: `from` removed, and the file standing
// there now put at `to`. Both are named beneath the same held folder.
std::error_code note_rename_beneath(const Location& from, const Location& to);

// The records of a journal file in the order they were made; none when the file is missing (a transaction
// of the form before change journals, which kept none). A file that cannot be read within `limit` bytes,
// or whose first line or a record is not ours, is an error (std::errc::bad_message for what is not ours;
// std::errc::filename_too_long for a record longer than kLongestChangeRecord).
std::expected<std::optional<std::vector<ChangeRecord>>, std::error_code> read_change_journal(const Location& file,
                                                                                            std::size_t limit);

}  // namespace tarvix::platform
