// How much heap a document read as a generic value takes at its peak, measured by counting every
// allocation of this test program while a measurement is on.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "platform/json_reader.hpp"

namespace {

std::atomic<bool> measuring{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void count_allocation(void* pointer) {
  if (pointer == nullptr || !measuring.load(std::memory_order_relaxed)) return;
  const auto now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer))) +
                   static_cast<std::int64_t>(malloc_usable_size(pointer));
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

// The heap taken by `work` at its peak, beyond what was held when it began.
template <typename Work>
std::int64_t peak_heap_of(Work work) {
  live_bytes = 0;
  peak_bytes = 0;
  measuring = true;
  work();
  measuring = false;
  return peak_bytes.load();
}

}  // namespace

void* operator new(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  count_allocation(pointer);
  return pointer;
}

void operator delete(void* pointer) noexcept {
  // Frees of blocks allocated before a measurement began only lower the count, never the peak.
  if (pointer != nullptr && measuring.load(std::memory_order_relaxed)) {
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)));
  }
  std::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  count_allocation(pointer);
  return pointer;
}

void operator delete(void* pointer, const std::nothrow_t&) noexcept { operator delete(pointer); }

namespace tarvix::platform {
namespace json_value_memory_test {
namespace {

std::string repeated(std::string_view open, std::string_view item, std::size_t count, std::string_view close) {
  std::string text(open);
  text.reserve(open.size() + count * (item.size() + 1) + close.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  text += close;
  return text;
}

// The densest documents there are: one node per two or three bytes. A value holds each node once with
// no spare room, so its peak stays at the nodes' own size; growing containers by doubling took three
// times that at a power of two (a 40 MB document took 1.4 GB).
TEST(JsonValueMemory, ADocumentCostsItsNodesAndNoSpareRoom) {
  constexpr std::size_t kCount = (std::size_t{1} << 16) + 1;
  const struct {
    const char* name;
    std::string text;
    std::size_t nodes;
  } cases[] = {
      {"numbers", repeated("[", "0", kCount, "]"), kCount + 1},
      {"empty arrays", repeated("[", "[]", kCount, "]"), kCount + 1},
      {"small objects", repeated("[", "{\"\":0}", kCount, "]"), 2 * kCount + 1},
      {"one object", repeated("{", "\"\":[]", kCount, "}"), 2 * kCount + 1},
  };
  for (const auto& c : cases) {
    std::int64_t peak = 0;
    const std::int64_t taken = peak_heap_of([&] {
      const auto value = parse_json_value(c.text);
      ASSERT_TRUE(value) << c.name;
      peak = peak_bytes.load();
    });
    // Each node is a JsonValue, or a member with its key, plus a count while the document is read.
    const auto budget = static_cast<std::int64_t>(c.nodes * (sizeof(JsonMember) + sizeof(std::size_t)) + 4096);
    EXPECT_LE(taken, budget) << c.name << " peak " << peak << " for " << c.text.size() << " bytes";
  }
}

}  // namespace
}  // namespace json_value_memory_test
}  // namespace tarvix::platform
