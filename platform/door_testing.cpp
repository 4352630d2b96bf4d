/*
 * Holds process-wide test switches, set and queried through the functions below: three atomic
 * flags and one callback, which is called only when its flag is up.
 */
#include "platform/door_testing.hpp"

#include <atomic>
#include <utility>

namespace tarvix::platform {
namespace {

// The flag keeps the calls of the program from ever reading the function.
std::atomic<bool> call_pause_set{false};
DoorCallPause call_pause;
std::atomic<bool> walk_forced{false};
std::atomic<bool> backup_copies_forced{false};

}  // namespace

void set_door_call_pause_for_testing(DoorCallPause pause) {
  // The flag is lowered before the function is replaced and raised only if the new one is
  // callable, so an empty function leaves the pause off.
  call_pause_set.store(false);
  call_pause = std::move(pause);
  call_pause_set.store(static_cast<bool>(call_pause));
}

void reach_pause_point(std::string_view point, const std::string& path) {
  if (call_pause_set.load(std::memory_order_relaxed)) call_pause(point, path);
}

void walk_door_without_openat2(bool walk) { walk_forced.store(walk); }
bool door_walk_forced_for_testing() { return walk_forced.load(); }

void force_backup_copies_for_testing(bool copy) { backup_copies_forced.store(copy); }
bool backup_copies_forced_for_testing() { return backup_copies_forced.load(); }

}  // namespace tarvix::platform
