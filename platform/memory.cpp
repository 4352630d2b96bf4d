#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/workers.hpp"

namespace tarvix::platform {

namespace {

// Gives `advice` for the whole pages of [data, data + bytes). The result is ignored on purpose: refused
// advice leaves the memory as it was, which works the same, only slower or larger.
void advise_whole_pages(const void* data, std::size_t bytes, int advice) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes < kHugePage) return;
  advise_whole_pages(data, bytes, MADV_HUGEPAGE);
}

void release_pages(void* data, std::size_t bytes) { advise_whole_pages(data, bytes, MADV_DONTNEED); }

void fault_in_pages(void* data, std::size_t bytes) {
  constexpr std::size_t kStretch = std::size_t{2} << 20;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0 || bytes == 0) return;
  const auto page = static_cast<std::size_t>(page_size);
  auto* const bytes_of = static_cast<volatile unsigned char*>(data);
  WorkerPool::shared_default().for_each_index((bytes + kStretch - 1) / kStretch, [&](std::size_t stretch) {
    const std::size_t end = std::min(bytes, (stretch + 1) * kStretch);
    for (std::size_t at = stretch * kStretch; at < end; at += page) bytes_of[at] = 0;
  });
}

void pad_heap_growth() {
  constexpr int kHeapGrowthPad = 64 << 20;
  // A refused setting leaves the allocator's own padding, which works the same, only slower.
  (void)::mallopt(M_TOP_PAD, kHeapGrowthPad);
}

}  // namespace tarvix::platform
