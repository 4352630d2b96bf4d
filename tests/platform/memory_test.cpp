#include "platform/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvix::platform {
namespace {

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

}  // namespace
}  // namespace tarvix::platform
