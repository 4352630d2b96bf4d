#include "platform/memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace tarvix::platform {
namespace memory_test {
namespace {

int a_global = 7;

void expect_inside(const void* data) {
  const std::optional<MemoryMapping> mapping = mapping_containing(data);
  ASSERT_TRUE(mapping.has_value());
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  EXPECT_LE(mapping->begin, address);
  EXPECT_LT(address, mapping->end);
}

TEST(MemoryMappings, FindTheMappingOfHeapStackGlobalAndCode) {
  const auto block = std::make_unique<int>(1);
  int on_stack = 2;
  expect_inside(block.get());
  expect_inside(&on_stack);
  expect_inside(&a_global);
  expect_inside(reinterpret_cast<const void*>(&expect_inside));
}

// A mapping of our own has known bounds; once it is gone nothing is found there.
TEST(MemoryMappings, GiveExactBoundsAndNothingForUnmappedMemory) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t bytes = 5 * page;
  void* const region = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  // A page without access in the middle keeps the two halves apart from any neighbour.
  ASSERT_EQ(::mprotect(static_cast<char*>(region) + 2 * page, page, PROT_NONE), 0);
  const auto begin = reinterpret_cast<std::uintptr_t>(region);

  const std::optional<MemoryMapping> last = mapping_containing(static_cast<char*>(region) + 4 * page + 17);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->begin, begin + 3 * page);

  const std::optional<MemoryMapping> middle = mapping_containing(static_cast<char*>(region) + 2 * page);
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(middle->begin, begin + 2 * page);
  EXPECT_EQ(middle->end, begin + 3 * page);

  ASSERT_EQ(::munmap(region, bytes), 0);
  EXPECT_FALSE(mapping_containing(static_cast<char*>(region) + 2 * page).has_value());
  EXPECT_FALSE(mapping_containing(nullptr).has_value());
}

// Advice only: whatever the system says, the heap keeps working for this thread and the next.
TEST(MemoryMappings, AdvisingTheThreadHeapLeavesAllocationWorking) {
  advise_huge_pages_for_thread_heap();
  advise_huge_pages_for_thread_heap();
  std::vector<std::vector<double>> blocks(64, std::vector<double>(4096, 1.5));
  double sum = 0;
  for (const auto& block : blocks) sum += block[4095];
  EXPECT_EQ(sum, 96.0);
}

// Only the whole pages inside the range are given back: the bytes around them, which other data of the
// heap may share a page with, keep their values.
TEST(Memory, ReleasedPagesReadZeroAndTheBytesAroundThemStay) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> buffer(8 * page, 0xAB);
  const std::size_t from = 100, to = 6 * page + 100;  // cuts into the pages at both ends
  release_pages(buffer.data() + from, to - from);

  const auto address = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(buffer.data() + i); };
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const bool whole_page_inside = i >= from && i < to && address(i) / page > (address(from) - 1) / page &&
                                   address(i) / page < address(to) / page;
    if (whole_page_inside) {
      ASSERT_EQ(buffer[i], 0) << i;
      ++zeros;
    } else {
      ASSERT_EQ(buffer[i], 0xAB) << i;
    }
  }
  EXPECT_GE(zeros, 5 * page);
}

// Faulting in writes one zero into every page the range touches, chunk by chunk on the workers, and
// nothing outside the range, whatever huge-page boundaries it starts and ends between.
TEST(Memory, FaultingInTouchesEveryPageOfTheRangeAndNothingElse) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> buffer(3 * kHugePageSize + 5 * page, 0xAB);
  for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{3, 2 * kHugePageSize + 3 * page + 5},
                                 {page, page + 1}, {7, 8}, {0, buffer.size()}}) {
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    fault_in_pages(buffer.data() + from, to - from);
    const auto page_of = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(buffer.data() + i) / page; };
    std::set<std::uintptr_t> zeroed_pages;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (buffer[i] == 0xAB) continue;
      ASSERT_TRUE(i >= from && i < to) << i << " outside " << from << ".." << to;
      ASSERT_EQ(buffer[i], 0);
      ASSERT_TRUE(zeroed_pages.insert(page_of(i)).second) << "two zeros in the page of " << i;
    }
    EXPECT_EQ(zeroed_pages.size(), page_of(to - 1) - page_of(from) + 1) << from << ".." << to;
  }
}

}  // namespace
}  // namespace memory_test
}  // namespace tarvix::platform
