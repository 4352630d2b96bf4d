#include "project/runtime/runtime_folder.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "platform/debug_text.hpp"
#include "platform/file_read.hpp"
#include "platform/io_stream.hpp"
#include "platform/path_resolution.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/path_destination.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"

namespace tarvix::project {

namespace {

std::atomic<std::uint64_t> operation_counter{0};

Result<void> require_leading_inside(const std::filesystem::path& root, const std::filesystem::path& resolved_root,
                                    const std::filesystem::path& relative) {
  const auto destination = platform::where_path_leads(root, resolved_root, relative);
  if (!destination) return std::unexpected(CoreError::io((root / relative).native(), destination.error().error));
  if (destination->leading_out) return std::unexpected(path_outside_project_error(*destination->leading_out));
  return {};
}

// A path as a message shows it: lossy UTF-8, debug-quoted when a hostile record puts a control
// character or NUL in it.
std::string shown_in_message(const std::filesystem::path& path) {
  return debug_quote_if_escaped(platform::display_path(path));
}

}  // namespace

CoreError path_outside_project_error(const std::filesystem::path& shown, const std::filesystem::path& record) {
  if (record.empty())
    return CoreError::invalid_configuration(fmt::format(
        "project record is corrupt: recorded path {} leads outside the project root", shown_in_message(shown)));
  return CoreError::invalid_configuration(
      fmt::format("project record is corrupt: recorded path {} in {} leads outside the project root",
                  shown_in_message(shown), shown_in_message(record)));
}

CoreError project_file_error(const std::filesystem::path& path, std::error_code error) {
  if (error != platform::IoFailure::leads_outside_project) return CoreError::io(path.native(), error);
  const auto root = platform::entered_project_root();
  return path_outside_project_error(
      platform::part_leading_out(path).value_or(root ? platform::path_below(path, *root).value_or(path) : path));
}

Result<void> require_inside_project(const std::filesystem::path& root, const std::filesystem::path& relative) {
  // A root not made yet holds nothing that could lead out: the folders below it will be made fresh.
  const auto exists = platform::entry_exists(root.native());
  if (!exists) return std::unexpected(CoreError::io(root.native(), exists.error()));
  if (!*exists) return {};
  return require_leading_inside(root, TARVIX_TRY(platform::resolved_path(root)), relative);
}

Result<void> require_files_inside_project(const std::filesystem::path& root,
                                          std::span<const std::filesystem::path> files) {
  const std::filesystem::path resolved = TARVIX_TRY(platform::resolved_path(root));
  // Each folder once, then only the files that are links: a handful of resolutions, however many files.
  std::vector<std::filesystem::path> folders;
  for (const auto& file : files) {
    const std::filesystem::path folder = file.parent_path();
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  for (const auto& folder : folders) TARVIX_TRY(require_leading_inside(root, resolved, folder));
  for (const auto& file : files) {
    const auto status = platform::status_through_door((root / file).native(), false);
    if (!status) {
      if (status.error() == std::errc::no_such_file_or_directory || status.error() == std::errc::not_a_directory)
        continue;
      return std::unexpected(project_file_error(root / file, status.error()));
    }
    if (S_ISLNK(status->st_mode)) TARVIX_TRY(require_leading_inside(root, resolved, file));
  }
  return {};
}

std::filesystem::path runtime_folder(const std::filesystem::path& root) {
  return root / kProgramFolderName / "runtime";
}

std::filesystem::path transactions_folder(const std::filesystem::path& root) {
  return runtime_folder(root) / kTransactionsFolderName;
}

Result<std::string> read_runtime_record(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = platform::read_regular_file_bounded(path.native(), limit);
  if (!bytes) return std::unexpected(project_file_error(path, bytes.error()));
  return std::move(*bytes);
}

std::expected<std::vector<std::string>, std::error_code> read_event_log_lines(const std::filesystem::path& log) {
  const auto tail = platform::read_regular_file_tail(log.native(), kEventLogReadLimit);
  if (!tail) return std::unexpected(tail.error());
  std::vector<std::string> lines;
  std::string_view text = tail->bytes;
  if (tail->cut) {
    const std::size_t first_end = text.find('\n');
    text.remove_prefix(first_end == std::string_view::npos ? text.size() : first_end + 1);
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

unsigned __int128 unix_millis_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(now.tv_sec) * 1000 + static_cast<unsigned __int128>(now.tv_nsec / 1000000);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string new_operation_id(const std::filesystem::path& root, ProjectCommand command) {
  const std::uint64_t counter = operation_counter.fetch_add(1, std::memory_order_relaxed);
  platform::Sha256Hasher hasher;
  hasher.update(root.native());
  hasher.update_little_endian(unix_millis_now(), 16);
  hasher.update_little_endian(current_process_id(), 4);
  hasher.update_little_endian(counter, 8);
  hasher.update(project_command_display_name(command));
  return platform::to_hex(hasher.finish());
}

}  // namespace tarvix::project
