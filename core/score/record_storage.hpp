// Sizing the large record vectors of a scoring run. Fresh pages are costly to fault in one by one on the
// thread that first writes them, so a vector that must grow gets new storage whose pages the workers of
// the pool the calling thread works in fault in first; a vector already large enough keeps its storage.
// Thread-safety: call from one thread per vector; the vector must not be in use elsewhere meanwhile.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/memory.hpp"

namespace tarvix::core {

// Leaves `records` with `count` elements: those it kept are as they were, the others default-constructed.
template <typename Record>
void resize_records(std::vector<Record>& records, std::size_t count) {
  if (records.capacity() < count) {
    // Growing in place would copy the old records into fresh pages anyway; start over instead.
    std::vector<Record>().swap(records);
    records.reserve(count);
    platform::advise_huge_pages(records.data(), count * sizeof(Record));
    platform::fault_in_pages(records.data(), count * sizeof(Record));
  }
  records.resize(count);
}

}  // namespace tarvix::core
