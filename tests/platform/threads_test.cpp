#include "platform/threads.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <new>
#include <signal.h>
#include <stdexcept>
#include <thread>

namespace tarvix::platform {
namespace threads_test {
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

// Both run at once, the one beside on a thread of its own with every signal blocked.
TEST(Threads, RunBesideRunsBothAtOnce) {
  std::atomic<int> arrived = 0;
  const auto meet = [&] {
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (arrived < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  std::thread::id beside_thread;
  sigset_t beside_mask;
  run_beside(
      [&] {
        beside_thread = std::this_thread::get_id();
        beside_mask = current_mask();
        meet();
      },
      meet);
  EXPECT_EQ(arrived.load(), 2);
  EXPECT_NE(beside_thread, std::this_thread::get_id());
  EXPECT_TRUE(blocked(beside_mask, SIGTERM));
}

// An exception of either reaches the caller once both ended; the calling thread's comes first.
TEST(Threads, RunBesideThrowsAgainOnTheCallingThread) {
  bool here_ended = false;
  EXPECT_THROW(run_beside([] { throw std::bad_alloc(); }, [&] { here_ended = true; }), std::bad_alloc);
  EXPECT_TRUE(here_ended);
  bool beside_ended = false;
  EXPECT_THROW(run_beside(
                   [&] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     beside_ended = true;
                     throw std::bad_alloc();
                   },
                   [] { throw std::length_error("here"); }),
               std::length_error);
  EXPECT_TRUE(beside_ended);
}

}  // namespace
}  // namespace threads_test
}  // namespace tarvix::platform
