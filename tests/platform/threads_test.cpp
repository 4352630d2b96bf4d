#include "platform/threads.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace tarvix::platform {
namespace {

bool blocked(const sigset_t& mask, int signal) { return ::sigismember(&mask, signal) == 1; }

sigset_t current_mask() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// The started thread has every signal blocked, so handlers run elsewhere; the caller's mask is as before.
TEST(Threads, StartWithEverySignalBlockedAndLeaveTheCallersMask) {
  const sigset_t before = current_mask();
  sigset_t inside;
  std::thread thread = start_thread_without_signals([&] { inside = current_mask(); });
  thread.join();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE}) {
    EXPECT_TRUE(blocked(inside, signal)) << signal;
    EXPECT_EQ(blocked(current_mask(), signal), blocked(before, signal)) << signal;
  }
}

}  // namespace
}  // namespace tarvix::platform
