// The two normalized datasets a project analyses side by side: `original` (normalized straight from
// the import) and `curated` (after an exclusion plan).
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvix::core {

enum class Branch : std::uint8_t { original, curated };

// "original" or "curated".
constexpr std::string_view branch_name(Branch branch) {
  return branch == Branch::original ? "original" : "curated";
}

}  // namespace tarvix::core
