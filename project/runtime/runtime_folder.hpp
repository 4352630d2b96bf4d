// The project's runtime folder ".tarvix/runtime", the program's own folder that holds it, and the
// names of the entries kept there.
// Thread-safety: constants and pure functions of their arguments; safe from any thread.
#pragma once

#include <filesystem>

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

// ".tarvix/runtime" and its transactions folder, as paths below the root.
std::filesystem::path runtime_folder();
std::filesystem::path transactions_folder();

}  // namespace tarvix::project
