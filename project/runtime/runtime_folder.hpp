// The project's runtime folder ".tarvix/runtime" and the names of its entries, the bounded reading of
// the records other processes write there, the wall clock the records carry, the operation id, and
// the project's boundary: the refusal of a path that leads outside the project root.
// Thread-safety: stateless apart from the process-wide operation counter, which is atomic; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/core_error.hpp"
#include "project/runtime/operation_event.hpp"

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

// Records of the runtime folder are small; anything larger is not a record this program wrote and
// is treated like an unreadable one.
inline constexpr std::size_t kRuntimeRecordLimit = 1 << 20;
// The owner record and a cancellation request are quoted or read often: a tighter bound.
inline constexpr std::size_t kSmallRecordLimit = 64 << 10;
// The most of the event log's end that is ever read at once.
inline constexpr std::size_t kEventLogReadLimit = 16 << 20;

// "project record is corrupt: recorded path {shown} leads outside the project root" (InvalidConfiguration);
// "project record is corrupt: recorded path {shown} in {record} leads outside the project root" when
// the path was read from a record file, named relative to the root. A path or record name holding a
// control character, a NUL, a quote or a backslash is shown debug-quoted with those escaped, never raw.
CoreError path_outside_project_error(const std::filesystem::path& shown, const std::filesystem::path& record = {});

// The error of a project file that could not be opened, made, renamed or removed: that error, naming
// the link on its way, when the door refused a path leading out; otherwise CoreError::Io at the path.
CoreError project_file_error(const std::filesystem::path& path, std::error_code error);

// Refuses with that error, naming the first part that leads out (the link a user has to remove), a
// path below `root` that once resolved lies outside the project; parts not yet created pass. Every
// writer calls it for the folder it writes into before its first byte. A root that cannot be resolved,
// or a part that cannot be, is CoreError::Io at it.
Result<void> require_inside_project(const std::filesystem::path& root, const std::filesystem::path& relative);

// The same for each of `files` (paths below `root`): each distinct folder on their way is checked once
// and a file only when it is itself a symbolic link, so the cost stays a few resolutions and one
// metadata read per file. Files not yet created pass.
Result<void> require_files_inside_project(const std::filesystem::path& root,
                                          std::span<const std::filesystem::path> files);

// "{root}/.tarvix/runtime"; with an empty root, the path below the root.
std::filesystem::path runtime_folder(const std::filesystem::path& root);
std::filesystem::path transactions_folder(const std::filesystem::path& root);

// Reads a record of at most `limit` bytes: CoreError::Io at the path when it cannot be read, is not
// a regular file or is larger.
Result<std::string> read_runtime_record(const std::filesystem::path& path, std::size_t limit);

// The event log's lines, read from at most its last kEventLogReadLimit bytes (a line cut by that bound
// is dropped): split at line feeds, a carriage return before one removed, a last line without one
// kept. A log that is not UTF-8 fails with EILSEQ.
std::expected<std::vector<std::string>, std::error_code> read_event_log_lines(const std::filesystem::path& log);

// Whole milliseconds since the Unix epoch; a clock before the epoch gives 0.
unsigned __int128 unix_millis_now();
std::uint32_t current_process_id();

// A fresh operation id: 64 lower-case hexadecimal digits, the SHA-256 of the root path's bytes, the
// time in Unix milliseconds (16 bytes, little-endian), the process id (4 bytes), the process-wide
// operation counter (8 bytes; taken and incremented before hashing) and the command's display name.
std::string new_operation_id(const std::filesystem::path& root, ProjectCommand command);

}  // namespace tarvix::project
