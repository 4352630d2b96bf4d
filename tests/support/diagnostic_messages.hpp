// The messages of a list of diagnostics, in order, for comparing what an analysis reported.
// Thread-safety: stateless.
#pragma once

#include <string>
#include <vector>

#include "core/domain/diagnostic.hpp"

namespace tarvix::testing {

inline std::vector<std::string> messages_of(const std::vector<core::Diagnostic>& diagnostics) {
  std::vector<std::string> messages;
  for (const core::Diagnostic& d : diagnostics) messages.push_back(d.message);
  return messages;
}

}  // namespace tarvix::testing
