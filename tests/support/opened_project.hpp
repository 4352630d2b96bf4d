// Opens a project the way a command does for a test: its root, once canonical, is entered into the
// door for as long as the returned value or a copy of it lives.
// Thread-safety: as the door's; one opened project per test at a time.
#pragma once

#include <cstddef>
#include <filesystem>

#include "project/read_model/project_snapshot.hpp"

namespace tarvix::testing {

// As if opening it had restored `restored_transactions` abandoned transactions. Throws, failing the
// test, when the root cannot be resolved or entered.
inline project::ResolvedProject opened_project(const std::filesystem::path& root, std::size_t restored_transactions = 0) {
  project::ResolvedProject project = project::ResolvedProject::enter(std::filesystem::canonical(root)).value();
  project.restored_transactions = restored_transactions;
  return project;
}

}  // namespace tarvix::testing
