// Threads of the program's own beside the worker pool, for work that waits on something (a file to
// flush, bytes to hash as they arrive). They start with every signal blocked, so signal handlers (the
// removal of temporary files when the process is told to end) run on the threads doing the work.
// Thread-safety: may be called from any thread.
#pragma once

#include <functional>
#include <thread>

namespace tarvix::platform {

// Starts `body` on a new thread with every signal blocked; the caller's signal mask is left as it was.
// Throws std::system_error, as std::thread does, when no thread can be started.
std::thread start_thread_without_signals(std::function<void()> body);

}  // namespace tarvix::platform
