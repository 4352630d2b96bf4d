/*
 * Reads through the platform's bounded readers: a record comes back whole or as a project error,
 * the log as its last lines or the bare system error.
 */
#include "project/runtime/runtime_records.hpp"

#include <string_view>
#include <utility>

#include "platform/file_read.hpp"
#include "platform/utf8.hpp"
#include "project/runtime/project_boundary.hpp"

namespace tarvix::project {

Result<std::string> read_runtime_record(const platform::Location& path, std::size_t limit) {
  auto bytes = platform::read_regular_file_bounded(path, limit);
  if (!bytes) return std::unexpected(project_file_error(path, bytes.error()));
  return std::move(*bytes);
}

std::expected<std::vector<std::string>, std::error_code> read_event_log_lines(const platform::Location& log) {
  const auto tail = platform::read_regular_file_tail(log, kEventLogReadLimit);
  if (!tail) return std::unexpected(tail.error());
  std::vector<std::string> lines;
  std::string_view text = tail->bytes;
  // A cut tail may begin inside a line or even a character, so the text through the first line
  // feed goes before the UTF-8 check.
  if (tail->cut) {
    const std::size_t first_end = text.find('\n');
    text.remove_prefix(first_end == std::string_view::npos ? text.size() : first_end + 1);
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a line feed the length is npos, which takes the rest. "a\r\n\nb" gives "a", an empty
    // line and "b".
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace tarvix::project
