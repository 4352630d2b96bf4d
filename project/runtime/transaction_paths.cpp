#include "project/runtime/transaction_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "platform/path_destination.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project::transaction_parts {

// An error on its way out of a rollback or recovery: a path it holds may come from a manifest or a
// folder name a hostile hand wrote, so one holding a control character is shown escaped, as warnings
// show it. A path already shown escaped holds none and stays as it is.
CoreError with_path_escaped(CoreError error) {
  const std::string& path = error.path();
  const bool raw = std::any_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (!raw) return error;
  const std::filesystem::path shown(path);
  if (error.kind() == ErrorKind::Io) return CoreError::io(shown_in_message(shown), *error.source());
  if (error.kind() == ErrorKind::Parse) return CoreError::parse(shown_in_message(shown), error.text());
  return error;
}

CoreError refuses_link(const platform::Location& path) {
  return CoreError::invalid_configuration(
      fmt::format("transaction recovery refuses a symbolic link: {}", shown_in_message(path)));
}

// A relative path of plain names, none of them ".tarvix".
bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  bool any_name = false;
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    const std::string_view component = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    if (component.empty()) continue;
    if (component == "." && !first) continue;
    first = false;
    if (component == "." || component == ".." || component == kProgramFolderName) return false;
    any_name = true;
  }
  return any_name;
}

Result<void> check_not_a_link(const platform::Location& path) {
  const auto status = platform::status_through_door(path, false);
  if (!status) return std::unexpected(CoreError::io(shown_in_message(path), status.error()));
  if (S_ISLNK(status->st_mode)) return std::unexpected(refuses_link(path));
  return {};
}

// Every existing prefix of `relative` below the project root must not be a link; missing prefixes are fine.
Result<void> check_path_has_no_link(const platform::Location& base, std::string_view relative) {
  const auto folder = platform::open_folder_through_door(base, true);
  if (!folder) return std::unexpected(CoreError::io(shown_in_message(base), folder.error()));
  const auto destination = platform::where_place_leads(*folder / relative, platform::LinksOnTheWay::refused);
  if (!destination)
    return std::unexpected(CoreError::io(shown_in_message(base / destination.error().part), destination.error().error));
  // A link the user put at a project path: the rollback never writes through it, and only the user can
  // say what belongs there, so the refusal says how the recovery can end.
  if (destination->leading_out)
    return std::unexpected(refuses_link(base / *destination->leading_out)
                               .with_note("put the file or folder itself in place of the link, and the next "
                                          "command finishes the recovery"));
  return {};
}

// Why a manifest names what no rollback may touch, if it does: a path that is not a plain relative
// one below the root, one named twice, or one holding a NUL byte (which no system call would see).
std::optional<std::string> unsafe_manifest_path(const TransactionManifest& manifest) {
  std::set<std::string> seen;
  for (const std::string& relative : manifest.baseline_files) {
    const bool repeated = !seen.insert(platform::path_components_key(relative)).second;
    if (!is_safe_relative_path(relative) || repeated || relative.find('\0') != std::string::npos)
      return fmt::format("unsafe transaction recovery path: {}", shown_in_message(relative));
  }
  return std::nullopt;
}

// The baseline's paths as keys in component order, so that looking one up costs a binary search
// however many files the project holds.
std::vector<std::string> baseline_keys(const TransactionManifest& manifest) {
  std::vector<std::string> keys;
  keys.reserve(manifest.baseline_files.size());
  for (const std::string& path : manifest.baseline_files) keys.push_back(platform::path_components_key(path));
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool is_baseline_path(const std::vector<std::string>& keys, const std::string& relative) {
  return std::binary_search(keys.begin(), keys.end(), platform::path_components_key(relative));
}

}  // namespace tarvix::project::transaction_parts
