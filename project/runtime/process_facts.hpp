// What runtime records say of the moment and the process that wrote them: the wall clock in Unix
// milliseconds and the process id.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstdint>

namespace tarvix::project {

// Whole milliseconds since the Unix epoch; a clock before the epoch gives 0.
unsigned __int128 unix_millis_now();
std::uint32_t current_process_id();

}  // namespace tarvix::project
