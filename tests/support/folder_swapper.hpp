// A child process that swaps a folder with a link, over and over, while a test runs commands beside it.
// Thread-safety: one test thread; fork before other threads start.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace tarvix::testing {

// A child process that swaps `folder` with `link` (a link) as fast as it can until killed.
class FolderSwapper {
 public:
  FolderSwapper(const std::filesystem::path& folder, const std::filesystem::path& link) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    while (true) ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;
  // Stops the swapping; the folder may be left under the link's name.
  ~FolderSwapper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Puts `folder` back under its own name when the swapping left the link there.
inline void unswap(const std::filesystem::path& folder, const std::filesystem::path& link) {
  if (std::filesystem::is_symlink(folder)) ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
}

}  // namespace tarvix::testing
