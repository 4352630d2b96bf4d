// Running out of memory as an error: a computation whose allocations the input sizes (a large screen,
// thousands of genes compared pairwise) may find that the allocator refuses, and that must end the
// computation with an error, not the process.
// Thread-safety: stateless. What the failed computation built is released as its frames unwind.
#pragma once

#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/core_error.hpp"

namespace tarvix::platform {

// Runs `work` (which gives a Result) and turns running out of memory inside it into the error that
// `exhausted()` gives: std::bad_alloc, where the allocator refused, and std::length_error, where a
// container was asked to hold more than it ever can. Every other exception passes through.
template <typename Work, typename Exhausted>
std::invoke_result_t<Work> catch_memory_exhaustion(Work&& work, Exhausted&& exhausted) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::forward<Exhausted>(exhausted)());
  } catch (const std::length_error&) {
    return std::unexpected(std::forward<Exhausted>(exhausted)());
  }
}

}  // namespace tarvix::platform
