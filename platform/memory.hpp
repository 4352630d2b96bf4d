// Advice to the kernel about large buffers. Filling a fresh buffer of a hundred megabytes costs one
// page fault per 4 KiB page, which on virtual machines can cost more than writing the bytes; huge pages
// cut the faults by a factor of 512.
// Thread-safety: stateless; may be called from any thread.
#pragma once

#include <cstddef>

namespace tarvix::platform {

// Asks for transparent huge pages behind the whole pages of [data, data + bytes), before the buffer is
// first written. Advice only: where the system refuses or lacks them, nothing changes.
void advise_huge_pages(const void* data, std::size_t bytes);

}  // namespace tarvix::platform
