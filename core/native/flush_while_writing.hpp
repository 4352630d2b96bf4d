// Flushes a large file to disk while it is still being written: a thread of its own watches the file
// grow and flushes what is there each time it has grown by some megabytes, so that the flush before
// the rename finds most of the file already on disk instead of all of it. It flushes through a
// descriptor of its own and never writes; a failed write-out still fails the writer's own flush,
// which the system reports to every descriptor of the file that was open before the failure.
// Thread-safety: one owner; the watching thread is stopped before `stop` or the destructor returns.
// Lifetimes: the watched file must stay open, uncommitted and undiscarded until then.
#pragma once

#include <memory>

#include "platform/files.hpp"

namespace tarvix::core {

class FlushWhileWriting {
 public:
  // Starts watching the temporary file of `file`. Where no second descriptor or thread can be had,
  // nothing is watched and the file is flushed when committed, as always.
  explicit FlushWhileWriting(const platform::AtomicFile& file);
  FlushWhileWriting(const FlushWhileWriting&) = delete;
  FlushWhileWriting& operator=(const FlushWhileWriting&) = delete;
  ~FlushWhileWriting();

  // Lets a flush in progress end and stops watching. Call before the file is committed.
  void stop();

 private:
  class Watcher;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace tarvix::core
