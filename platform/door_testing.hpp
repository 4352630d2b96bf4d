// Switches for tests of the file calls: a pause at chosen calls and points, so that a test can change
// the file system or stop the process right there; the door's walk forced where openat2 would serve;
// and backups copied where they would be linked. The program never sets them.
// Thread-safety: set them while no other thread makes file calls, and never from within the pause;
// reading them is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvix::platform {

// For tests that stop a process at a chosen file call: `pause` is told the call ("mkdir", "rmdir",
// "unlink", "link" or "rename") and its path (a link's or rename's source) right before each such
// call the platform's file functions make, beneath a held folder or not; "lock" (with no path) right
// before a lock is taken; and each point a longer file operation names through `reach_pause_point`
// where no single call marks it. An empty function removes it.
using DoorCallPause = std::function<void(std::string_view call, const std::string& path)>;
void set_door_call_pause_for_testing(DoorCallPause pause);
// Tells the tests' pause, when one is set, that a file operation reached `point` (or is about to make
// the call of that name) concerning `path`. Costs one relaxed load when no pause is set.
void reach_pause_point(std::string_view point, const std::string& path);

// Walk from the held folder without openat2, as on a system that lacks it.
void walk_door_without_openat2(bool walk);
bool door_walk_forced_for_testing();

// Copy a transaction's backups instead of linking them, as on a file system without hard links.
void force_backup_copies_for_testing(bool copy);
bool backup_copies_forced_for_testing();

}  // namespace tarvix::platform
