// Prepare requests for the discovery and prepare-stage tests: a request over input folders, and a
// copy of a request with one change made, for tables of cases.
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

#include "project/persistence/project_config.hpp"

namespace tarvix::project::testing_support {

inline PrepareRequest folders(std::vector<std::filesystem::path> input) {
  PrepareRequest request;
  request.input = std::move(input);
  return request;
}

template <typename Change>
PrepareRequest with(PrepareRequest request, Change change) {
  change(request);
  return request;
}

}  // namespace tarvix::project::testing_support
