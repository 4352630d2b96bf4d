// The journal of what a change to a held folder writes: while a journal is kept for a folder, every
// atomic write (platform/files) that lands a file beneath that folder, through any handle of it in
// this process, enters the file's path below the folder in the journal's file before the file takes
// its name. A transaction reads it back to tell the files it wrote from files another hand changed
// while it was open or abandoned.
// The file holds one entry per write: the path, then a NUL byte (which no path holds). An append that
// fails fails the write it enters, so that a change never takes a file it wrote for someone else's; an
// entry lost to a power loss before the journal reached the disk only makes the reader take a file
// the change wrote for someone else's, never the other way round.
// Thread-safety: writes beneath the folder may run on any thread while the journal is kept; one
// journal per folder at a time (keeping a second one for the same folder replaces the first).
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "platform/open_folder.hpp"

namespace tarvix::platform {

class WriteJournal {
 public:
  // Begins keeping the journal of writes beneath `folder` in `file` (made at the first entry).
  static WriteJournal keep(const OpenFolder& folder, Location file);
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

// Enters `target` in the journal kept for the folder it lies beneath, if any; called by a write just
// before the file takes its name, which must not happen when this gives an error.
std::error_code note_write_beneath(const Location& target);

// The entries of a journal file, as written; none when it is missing or cannot be read within `limit`
// bytes.
std::set<std::string> read_write_journal(const Location& file, std::size_t limit);

}  // namespace tarvix::platform
