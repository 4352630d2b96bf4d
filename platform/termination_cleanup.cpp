#include "platform/termination_cleanup.hpp"

#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/threads.hpp"

namespace tarvix::platform {
namespace {

// A signal handler may only touch what needs no lock and no allocation: so every temporary file is
// entered, while it exists, in one of a fixed number of slots holding the descriptor of the folder it
// was made in and its name in a preallocated buffer, and each slot moves between states by atomic
// operations alone. The handler removes the name in that folder, never a path looked up again, so a
// folder swapped for a link meanwhile leads it nowhere else.
//   free -> claimed: a writer takes the slot and copies the path in, before the file is created;
//   claimed -> live: the file was created; claimed -> free: it was not;
//   live -> free: the writer renamed or removed the file;
//   live -> reaping: the handler took the slot to remove the file; the slot stays taken for good.
// The handler first raises `terminating`; a writer that sees it after claiming creates nothing, and a
// slot the handler finds claimed is waited for (its writer blocks the signals meanwhile, so it is
// running on another thread). Every file created before the handler runs is therefore removed.

constexpr std::size_t kTrackedTemporaryFiles = 128;
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

enum SlotState : int { kSlotFree, kSlotClaimed, kSlotLive, kSlotReaping };

// Every member starts zeroed so that the slots are constant-initialized: they sit in zero pages the
// process never touches until a write claims one, rather than being set up at start by every command.
struct TemporarySlot {
  std::atomic<int> state{kSlotFree};
  int folder = 0;  // the writer's, valid while the slot is claimed or live
  char name[NAME_MAX + 1]{};
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constinit TemporarySlot temporary_slots[kTrackedTemporaryFiles];
std::atomic<bool> terminating{false};

sigset_t termination_signal_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal_number : kTerminationSignals) ::sigaddset(&set, signal_number);
  return set;
}

// The slot now holding `name` in `folder`, claimed; -1 when every slot is taken (the file then goes
// untracked: the write itself does not depend on the slot).
int claim_temporary_slot(int folder, const std::string& name) {
  if (name.size() > NAME_MAX) return -1;  // the system refuses such a name anyway
  for (std::size_t index = 0; index < kTrackedTemporaryFiles; ++index) {
    TemporarySlot& slot = temporary_slots[index];
    int expected = kSlotFree;
    if (!slot.state.compare_exchange_strong(expected, kSlotClaimed)) continue;
    slot.folder = folder;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    return static_cast<int>(index);
  }
  return -1;
}

bool release_slot_of_writer(int index) {
  if (index < 0) return true;
  std::atomic<int>& state = temporary_slots[index].state;
  int expected = state.load();
  while (expected == kSlotClaimed || expected == kSlotLive) {
    if (state.compare_exchange_weak(expected, kSlotFree)) return true;
  }
  return false;
}


// Waits, at most about a second, for a writer on another thread to finish creating its file.
void wait_while_claimed(const std::atomic<int>& state) {
  const timespec pause{0, 1000000};
  for (int round = 0; round < 1000 && state.load() == kSlotClaimed; ++round) ::nanosleep(&pause, nullptr);
}

// Only async-signal-safe calls from here on.
extern "C" void remove_temporary_files_and_end(int signal_number) {
  const int saved_errno = errno;
  terminating.store(true);
  for (TemporarySlot& slot : temporary_slots) {
    wait_while_claimed(slot.state);
    int expected = kSlotLive;
    if (slot.state.compare_exchange_strong(expected, kSlotReaping)) ::unlinkat(slot.folder, slot.name, 0);
  }
  // The signal's own action ends the process once the handler returns and unblocks it, so the parent
  // sees the process ended by that signal (status 128 + its number in a shell).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
  errno = saved_errno;
}

}  // namespace

std::expected<int, std::error_code> create_tracked_temporary_file(
    int folder, const std::string& name, int& slot, const std::function<std::expected<int, std::error_code>()>& create) {
  // Kept off this thread while the file is made and entered, so the handler never runs in the middle
  // of that here.
  const SignalsBlocked blocked(termination_signal_set());
  slot = claim_temporary_slot(folder, name);
  if (terminating.load()) {
    release_slot_of_writer(slot);
    slot = -1;
    return std::unexpected(std::make_error_code(std::errc::interrupted));
  }
  auto descriptor = create();
  if (descriptor && slot >= 0) {
    temporary_slots[slot].state.store(kSlotLive);
  } else if (!descriptor) {
    release_slot_of_writer(slot);
    slot = -1;
  }
  return descriptor;
}

bool release_temporary_slot(int slot) { return release_slot_of_writer(slot); }

void install_termination_cleanup() {
  struct sigaction action {};
  action.sa_handler = remove_temporary_files_and_end;
  action.sa_mask = termination_signal_set();
  for (int signal_number : kTerminationSignals) {
    struct sigaction current {};
    // A signal the process was started to ignore (nohup, a background job) stays ignored.
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace tarvix::platform
