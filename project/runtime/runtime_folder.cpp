/*
 * Joins the folder names into relative paths, which a caller appends to its root.
 */
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project {

std::filesystem::path runtime_folder() {
  return std::filesystem::path(kProgramFolderName) / "runtime";
}

std::filesystem::path transactions_folder() {
  return runtime_folder() / kTransactionsFolderName;
}

}  // namespace tarvix::project
