// Runs a write while the process's files may not grow beyond a few bytes: every write past them fails
// with the system's own error ("File too large"), as a full disk would, without filling one.
// Thread-safety: the limit holds for the whole process while the write runs; nothing else may write
// files meanwhile.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <string>

#include "platform/core_error.hpp"

namespace tarvix::testing {

// The error message of `write` ("written" when it succeeds), run where files stop at `limit` bytes.
inline std::string message_with_small_files(const std::function<Result<void>()>& write, rlim_t limit = 16) {
  rlimit before{};
  if (::getrlimit(RLIMIT_FSIZE, &before) != 0) return "no file size limit";
  const auto ignored = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, so that it can be raised back.
  const rlimit small{limit, before.rlim_max};
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return "no file size limit";
  const auto result = write();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, ignored);
  return result ? "written" : result.error().message();
}

}  // namespace tarvix::testing
