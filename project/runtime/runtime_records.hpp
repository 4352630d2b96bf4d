// The bounded reading of what other processes write to the runtime folder: a record of at most a
// given size, and the end of the event log split into its lines.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// Records of the runtime folder are small; anything larger is not a record this program wrote and
// is treated like an unreadable one.
inline constexpr std::size_t kRuntimeRecordLimit = 1 << 20;
// The owner record and a cancellation request are quoted or read often: a tighter bound.
inline constexpr std::size_t kSmallRecordLimit = 64 << 10;
// The most of the event log's end that is ever read at once.
inline constexpr std::size_t kEventLogReadLimit = 16 << 20;

// Reads a record of at most `limit` bytes: CoreError::Io at the path when it cannot be read, is not
// a regular file or is larger.
Result<std::string> read_runtime_record(const platform::Location& path, std::size_t limit);

// The event log's lines, read from at most its last kEventLogReadLimit bytes (a line cut by that bound
// is dropped): split at line feeds, a carriage return before one removed, a last line without one
// kept. A log that is not UTF-8 fails with EILSEQ.
std::expected<std::vector<std::string>, std::error_code> read_event_log_lines(const platform::Location& log);

}  // namespace tarvix::project
