// Cleanup at termination: the temporary files of the atomic writes in progress are entered, while
// they exist, in a fixed table that a handler of SIGINT, SIGTERM and SIGHUP reads to remove them before
// the process ends by the signal's default action.
// Thread-safety: any thread may create and release tracked files at once; install the handler once,
// early in `main`, before any other thread starts.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <system_error>

namespace tarvix::platform {

// Runs `create`, which makes the temporary file `name` in the folder open at `folder` and gives its
// descriptor, with the termination signals kept off this thread; the file is entered for removal at
// such a signal from before its creation on. `slot` is set to where it is entered (-1: untracked,
// when every slot is taken or the creation failed). Once a termination signal has arrived nothing is
// created: that fails with EINTR.
std::expected<int, std::error_code> create_tracked_temporary_file(
    int folder, const std::string& name, int& slot, const std::function<std::expected<int, std::error_code>()>& create);

// Leaves a slot the writer holds, once its file is renamed or removed; false when the handler took it
// to remove the file, whose folder descriptor must then stay open until the process ends.
bool release_temporary_slot(int slot);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of the writes in progress and then end
// the process by the signal's default action, so its parent sees it ended by that signal. A signal
// that the process ignores when this is called stays ignored. Call once, early in `main`, before any
// other thread starts.
void install_termination_cleanup();

}  // namespace tarvix::platform
