// The project's runtime folder ".tarvix/runtime", the program's own folder that holds it, and the
// names of the entries kept there.
// Thread-safety: constants and pure functions of their arguments; safe from any thread.
#pragma once

#include <filesystem>

// The plate list and the project file still reach the boundary through this header; once they include
// project_boundary.hpp themselves, this include goes.
#include "project/runtime/project_boundary.hpp"

namespace tarvix::project {

// The folder below the root that holds the runtime folder and the view cache: the program's own, never
// a project file.
inline constexpr const char* kProgramFolderName = ".tarvix";
inline constexpr const char* kOperationLockName = "operation.lock";
inline constexpr const char* kLockOwnerName = "lock-owner.json";
inline constexpr const char* kEventLogName = "events.jsonl";
inline constexpr const char* kActiveRecordName = "active.json";
inline constexpr const char* kLastOperationRecordName = "last-operation.json";
inline constexpr const char* kCancelRequestName = "cancel.json";
inline constexpr const char* kTransactionsFolderName = "transactions";
inline constexpr const char* kQuarantineFolderName = "quarantine";

// "{root}/.tarvix/runtime"; with an empty root, the path below the root.
std::filesystem::path runtime_folder(const std::filesystem::path& root);
std::filesystem::path transactions_folder(const std::filesystem::path& root);

}  // namespace tarvix::project
