#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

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
  if (bytes < kHugePageSize) return;
  advise_whole_pages(data, bytes, MADV_HUGEPAGE);
}

void release_pages(void* data, std::size_t bytes) { advise_whole_pages(data, bytes, MADV_DONTNEED); }

void fault_in_pages(void* data, std::size_t bytes) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0 || bytes == 0) return;
  const auto page = static_cast<std::uintptr_t>(page_size);
  // One worker per huge page: two threads faulting in the same huge page would each clear one.
  constexpr auto kChunk = std::uintptr_t{kHugePageSize};
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + bytes;
  const std::uintptr_t first_chunk = begin & ~(kChunk - 1);
  const std::size_t chunks = static_cast<std::size_t>((end - first_chunk + kChunk - 1) / kChunk);
  WorkerPool::shared_default().for_each_index(chunks, [&](std::size_t chunk) {
    const std::uintptr_t chunk_begin = first_chunk + chunk * kChunk;
    const std::uintptr_t to = std::min(end, chunk_begin + kChunk);
    for (std::uintptr_t at = std::max(begin, chunk_begin); at < to; at = (at + page) & ~(page - 1))
      *reinterpret_cast<volatile unsigned char*>(at) = 0;
  });
}

namespace {

bool parse_hex(std::string_view text, std::uintptr_t& value) {
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc{} && rest == text.data() + text.size();
}

// One line of the list: "begin-end perms ...".
bool mapping_of_line(std::string_view line, MemoryMapping& mapping) {
  const std::size_t dash = line.find('-');
  const std::size_t space = line.find(' ');
  if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) return false;
  return parse_hex(line.substr(0, dash), mapping.begin) && parse_hex(line.substr(dash + 1, space - dash - 1), mapping.end);
}

}  // namespace

// The list is read in pieces through a fixed buffer and at most a bounded number of lines is looked at.
std::optional<MemoryMapping> mapping_containing(const void* data) {
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const int descriptor = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  std::optional<MemoryMapping> found;
  constexpr std::size_t kMostLines = 1 << 16;
  std::array<char, 8192> buffer{};
  std::size_t held = 0;
  for (std::size_t lines = 0; !found && lines < kMostLines;) {
    const ssize_t got = ::read(descriptor, buffer.data() + held, buffer.size() - held);
    if (got <= 0) break;
    held += static_cast<std::size_t>(got);
    std::string_view text(buffer.data(), held);
    std::size_t start = 0;
    for (std::size_t newline; (newline = text.find('\n', start)) != std::string_view::npos; start = newline + 1) {
      ++lines;
      MemoryMapping mapping;
      if (mapping_of_line(text.substr(start, newline - start), mapping) && mapping.begin <= address &&
          address < mapping.end) {
        found = mapping;
        break;
      }
    }
    // A line longer than the buffer (a very long file name) is not one we look for: drop it.
    if (start == 0 && held == buffer.size()) start = held;
    std::copy(buffer.data() + start, buffer.data() + held, buffer.data());
    held -= start;
  }
  ::close(descriptor);
  return found;
}

namespace {

// The heap's first huge page already holds small pages (its bookkeeping, the blocks handed out so far),
// and a fault beside small pages stays small: on a virtual machine 512 of them cost several
// milliseconds. The rest of that page is taken in blocks that are never used or freed, so the heap's
// blocks start at the next huge page. Untouched, the blocks take no memory beyond a header each.
[[maybe_unused]] void set_aside_rest_of_huge_page(std::uintptr_t next_huge_page, const MemoryMapping& heap) {
  constexpr std::size_t kBlock = std::size_t{64} << 10;
  // Held for the thread's life: a block nobody holds may be left out of the program altogether.
  thread_local std::array<void*, kHugePageSize / kBlock + 1> blocks{};
  for (void*& block : blocks) {
    block = std::malloc(kBlock);
    if (block == nullptr) return;
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    // A block from elsewhere (a mapping of its own) or past the page: the heap's top has moved on.
    if (at < heap.begin || at >= heap.end || at + kBlock >= next_huge_page) return;
  }
}

}  // namespace

void advise_huge_pages_for_thread_heap() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator has heaps of its own that are not ours to advise.
  return;
#else
  // A block of the heap, held until the advice is given so that its address stays the heap's.
  const std::unique_ptr<void, decltype(&std::free)> probe(std::malloc(1), &std::free);
  if (probe == nullptr) return;
  const auto address = reinterpret_cast<std::uintptr_t>(probe.get());
  const std::optional<MemoryMapping> heap = mapping_containing(probe.get());
  if (!heap) return;
  // From the start of the huge page the probe lies in, so that page can become one: advice that began
  // inside it would split the mapping there.
  const std::uintptr_t first_page = address & ~(std::uintptr_t{kHugePageSize} - 1);
  const std::uintptr_t from = std::max(first_page, heap->begin);
  (void)::madvise(reinterpret_cast<void*>(from), heap->end - from, MADV_HUGEPAGE);
  if (first_page == heap->begin && first_page + kHugePageSize <= heap->end)
    set_aside_rest_of_huge_page(first_page + kHugePageSize, *heap);
#endif
}

void return_free_heap_memory() { (void)::malloc_trim(0); }

void pad_heap_growth() {
  constexpr int kHeapGrowthPad = 64 << 20;
  // A refused setting leaves the allocator's own padding, which works the same, only slower.
  (void)::mallopt(M_TOP_PAD, kHeapGrowthPad);
}

}  // namespace tarvix::platform
