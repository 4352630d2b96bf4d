// Threads of the program's own beside the worker pool, for work that waits on something (a file to
// flush, bytes to hash as they arrive). They start with every signal blocked, so signal handlers (the
// removal of temporary files when the process is told to end) run on the threads doing the work.
// Thread-safety: may be called from any thread.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace tarvix::platform {

// Keeps `signals` blocked on the calling thread while it lives; the thread's mask is then put back as
// it was.
class SignalsBlocked {
 public:
  explicit SignalsBlocked(const sigset_t& signals) { ::pthread_sigmask(SIG_BLOCK, &signals, &previous_); }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

// Starts `body` on a new thread with every signal blocked; the caller's signal mask is left as it was.
// Throws std::system_error, as std::thread does, when no thread can be started.
std::thread start_thread_without_signals(std::function<void()> body);

// Runs `beside` on a thread of its own (started as above, its heap advised as a worker's) while `here`
// runs on the calling thread, and returns once both have ended: for work that would hold a worker of
// the pool while it waits on the disk. An exception either throws is thrown again here, `here`'s
// first. Where no thread can be started, `beside` runs first, on the calling thread.
void run_beside(const std::function<void()>& beside, const std::function<void()>& here);

}  // namespace tarvix::platform
