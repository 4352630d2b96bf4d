// Opens a project the way a command does for a test: its root, once canonical, opened once into the
// handle every call on its files is made beneath.
// Thread-safety: each returned value is the caller's own; copies may be used on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/open_folder.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::testing {

// As if opening it had restored `restored_transactions` abandoned transactions. Throws, failing the
// test, when the root cannot be resolved or opened.
inline project::ResolvedProject opened_project(const std::filesystem::path& root, std::size_t restored_transactions = 0) {
  project::ResolvedProject project = project::ResolvedProject::open(std::filesystem::canonical(root)).value();
  project.restored_transactions = restored_transactions;
  return project;
}

// The handle of the project folder at `root`.
inline platform::OpenFolder opened_root(const std::filesystem::path& root) { return opened_project(root).root; }

// The place beneath `folder` of `path`, a path that names something below the folder.
inline platform::Location place_in(const platform::OpenFolder& folder, const std::filesystem::path& path) {
  return folder / std::filesystem::weakly_canonical(path).lexically_relative(folder.path());
}

// The places beneath `folder` of `paths`, in their order.
inline std::vector<platform::Location> places_in(const platform::OpenFolder& folder,
                                                 const std::vector<std::filesystem::path>& paths) {
  std::vector<platform::Location> places;
  for (const std::filesystem::path& path : paths) places.push_back(place_in(folder, path));
  return places;
}

// Whether `path` is `folder` or lies beneath it, told by identity: one of the folders `path` reaches
// on its way up is the folder itself, whatever spelling or link leads to either.
inline bool lies_in_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  for (std::filesystem::path at = std::filesystem::weakly_canonical(path);; at = at.parent_path()) {
    std::error_code missing;
    if (std::filesystem::equivalent(at, folder, missing)) return true;
    if (at == at.parent_path()) return false;
  }
}

}  // namespace tarvix::testing
