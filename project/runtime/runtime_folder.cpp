#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project {

std::filesystem::path runtime_folder(const std::filesystem::path& root) {
  return root / kProgramFolderName / "runtime";
}

std::filesystem::path transactions_folder(const std::filesystem::path& root) {
  return runtime_folder(root) / kTransactionsFolderName;
}

}  // namespace tarvix::project
