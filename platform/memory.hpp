// Advice to the kernel and the allocator about large amounts of memory. Filling a fresh buffer of a
// hundred megabytes costs one page fault per 4 KiB page, which on virtual machines can cost more than
// writing the bytes; huge pages cut the faults by a factor of 512. A screen is also built from many
// plate-sized blocks allocated by every worker at once, and each time a worker's heap grows the
// address space is locked against every other thread's page faults.
// Thread-safety: advise_huge_pages, release_pages, fault_in_pages and return_free_heap_memory may be
// called from any thread, release_pages and fault_in_pages on a buffer no other thread uses;
// pad_heap_growth once at process start, before the workers start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarvix::platform {

// The size of a transparent huge page on the machines we run on.
inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Asks for transparent huge pages behind the whole pages of [data, data + bytes), before the buffer is
// first written. Advice only: where the system refuses or lacks them, nothing changes.
void advise_huge_pages(const void* data, std::size_t bytes);

// Faults in the pages of a fresh buffer that holds no objects yet from the workers of the pool the
// calling thread works in, so the kernel clears them in parallel rather than one by one on the thread
// that fills the buffer; one byte of every page is set to zero. Call after advise_huge_pages.
void fault_in_pages(void* data, std::size_t bytes);

// Gives the whole pages of [data, data + bytes) back to the system while the buffer stays allocated, for
// a large buffer whose bytes are done with long before it is freed. They read as zero afterwards.
void release_pages(void* data, std::size_t bytes);

// The address range of one mapping of this process's memory.
struct MemoryMapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;  // one past the last byte
};

// The mapping that holds `data`, from the kernel's list of this process's mappings; none when the list
// cannot be read or does not show it.
std::optional<MemoryMapping> mapping_containing(const void* data);

// Asks for huge pages behind the rest of the heap the calling thread allocates from, so that the many
// plate-sized blocks a worker fills take one fault per 2 MiB rather than per 4 KiB. The huge page the
// heap's own bookkeeping already lies in would keep taking small faults, so the rest of it is set aside
// unused and the heap's blocks begin at the next one. Advice only; where the heap cannot be found or the
// system refuses, nothing changes.
void advise_huge_pages_for_thread_heap();

// Gives the free memory of every heap back to the system, for a caller that has just let go of a large
// structure of many small blocks (which the allocator keeps for later use otherwise) and goes on to
// allocate memory of other sizes. Costs a walk over the heaps' free blocks.
void return_free_heap_memory();

// Lets every heap grow by 64 MiB at a time, so that workers filling a screen seldom grow their heaps
// and stop holding up each other's page faults. Reserved address space only: untouched pages take no
// memory.
void pad_heap_growth();

}  // namespace tarvix::platform
