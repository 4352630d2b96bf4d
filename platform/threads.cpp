/*
 * Starts threads that inherit a fully blocked signal mask, and runs two pieces of work side by
 * side, holding back their exceptions until both have ended.
 */
#include "platform/threads.hpp"

#include <signal.h>

#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "platform/memory.hpp"

namespace tarvix::platform {
namespace {

// Every signal: a thread started while they are blocked is born with them blocked.
sigset_t all_signals() {
  sigset_t all;
  ::sigfillset(&all);
  return all;
}

}  // namespace

std::thread start_thread_without_signals(std::function<void()> body) {
  const SignalsBlocked blocked(all_signals());
  // The new thread copies the mask in force here; `blocked` restores the caller's afterwards, even
  // if the constructor throws.
  return std::thread(std::move(body));
}

void run_beside(const std::function<void()>& beside, const std::function<void()>& here) {
  std::exception_ptr beside_failure;
  std::thread thread;
  try {
    thread = start_thread_without_signals([&] {
      try {
        advise_huge_pages_for_thread_heap();
        beside();
      } catch (...) {
        // An exception leaving a thread's body would end the process. The join orders this write
        // before the read below, so no lock is needed.
        beside_failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    beside();
  } catch (const std::bad_alloc&) {
    beside();
  }
  std::exception_ptr here_failure;
  try {
    here();
  } catch (...) {
    // Held until after the join, because the thread refers to this frame's variables.
    here_failure = std::current_exception();
  }
  if (thread.joinable()) thread.join();
  if (here_failure) std::rethrow_exception(here_failure);
  if (beside_failure) std::rethrow_exception(beside_failure);
}

}  // namespace tarvix::platform
