/*
 * Asks the system anew on each call and keeps nothing between calls.
 */
#include "project/runtime/process_facts.hpp"

#include <time.h>
#include <unistd.h>

namespace tarvix::project {

unsigned __int128 unix_millis_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  // Division drops the part below a millisecond: 5 s and 1999999 ns give 5001.
  return static_cast<unsigned __int128>(now.tv_sec) * 1000 + static_cast<unsigned __int128>(now.tv_nsec / 1000000);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace tarvix::project
