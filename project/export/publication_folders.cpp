#include "project/export/publication_folders.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/open_folder.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "platform/temporary_folder.hpp"

namespace tarvix::project {

namespace fs = std::filesystem;

namespace {

// The extended attribute that marks a single-file export's temporary file.
constexpr const char* kFileMarkAttribute = "user.tarvix.publication";
constexpr std::size_t kTokenBytes = 16;
// A mark longer than a token is not one of ours.
constexpr std::size_t kMarkLimit = 64;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The regular file at `path`, opened without following a link and without waiting on anything.
std::expected<int, std::error_code> open_regular_file(const platform::Location& path) {
  return platform::open_through_door(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool is_own_entry(const platform::FolderEntry& entry, std::span<const std::string> names,
                  std::span<const std::string_view> records) {
  if (entry.name == kPublicationMark || std::ranges::find(records, entry.name) != records.end()) return true;
  if (entry.is_regular_file && platform::is_random_temporary_name(entry.name, platform::kTemporaryFilePrefix))
    return true;
  return !entry.is_folder && std::ranges::find(names, entry.name) != names.end();
}

}  // namespace

platform::Location parent_folder(const platform::Location& destination) {
  if (destination.folder() == nullptr && destination.path().parent_path().empty()) return platform::Location::outside(".");
  return destination.parent_path();
}

std::expected<platform::FileLock, std::error_code> lock_folder(const platform::Location& folder, bool wait) {
  auto opened = platform::FileLock::open_folder(folder);
  if (!opened) return std::unexpected(opened.error());
  const std::error_code error =
      wait ? opened->lock(platform::LockMode::exclusive) : opened->try_lock(platform::LockMode::exclusive);
  if (error) return std::unexpected(error);
  return *std::move(opened);
}

std::error_code visit_folder(const platform::Location& folder, const std::function<bool(const platform::FolderEntry&)>& visit) {
  const auto entries = platform::list_folder(folder);
  if (!entries) return entries.error();
  for (const platform::FolderEntry& entry : *entries) {
    if (!visit(entry)) break;
  }
  return {};
}

std::optional<struct stat> own_status(const platform::Location& path) {
  auto status = platform::status_through_door(path, false);
  if (!status) return std::nullopt;
  return *status;
}

bool is_real_folder(const platform::Location& path) {
  const auto status = own_status(path);
  return status && S_ISDIR(status->st_mode);
}

bool is_empty_folder(const platform::Location& path) {
  if (!is_real_folder(path)) return false;
  const auto entries = platform::list_folder(path);
  return entries && entries->empty();
}

bool something_at(const platform::Location& path) { return platform::entry_exists(path).value_or(true); }

bool is_export_backup_folder(const platform::FolderEntry& entry) {
  return entry.is_folder && platform::is_random_temporary_name(entry.name, kExportBackupPrefix);
}

std::string draw_publication_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  std::size_t drawn = 0;
  while (drawn < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + drawn, bytes.size() - drawn, 0);
    if (got > 0) drawn += static_cast<std::size_t>(got);
  }
  std::string token;
  for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

Result<void> write_publication_mark(const platform::Location& folder, std::string_view token) {
  const platform::Location mark = folder / kPublicationMark;
  const auto opened = platform::open_through_door(mark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!opened) return std::unexpected(CoreError::io(mark.shown_string(), opened.error()));
  const platform::OwnedDescriptor file(*opened);
  const bool written = ::write(file.get(), token.data(), token.size()) == static_cast<ssize_t>(token.size()) &&
                       ::fsync(file.get()) == 0;
  if (!written) return std::unexpected(CoreError::io(mark.shown_string(), last_error()));
  if (const std::error_code error = platform::sync_folder(folder))
    return std::unexpected(CoreError::io(folder.shown_string(), error));
  return {};
}

std::optional<std::string> read_publication_mark(const platform::Location& folder) {
  const auto file = platform::InputFile::open(folder / kPublicationMark, platform::FinalLink::refuse);
  if (!file || file->size() == 0 || file->size() > kMarkLimit) return std::nullopt;
  auto content = platform::read_whole_open_file(*file);
  if (!content || content->empty()) return std::nullopt;
  return std::move(*content);
}

std::error_code remove_publication_mark(const platform::Location& folder) {
  const std::error_code error = platform::remove_file_through_door(folder / kPublicationMark);
  return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
}

std::error_code mark_publication_file(const platform::Location& path, const platform::FolderIdentity& identity,
                                      std::string_view token) {
  const auto opened = open_regular_file(path);
  if (!opened) return opened.error();
  const platform::OwnedDescriptor file(*opened);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return last_error();
  if (!S_ISREG(status.st_mode) || platform::identity_of(status) != identity)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  if (::fsetxattr(file.get(), kFileMarkAttribute, token.data(), token.size(), 0) != 0) return last_error();
  return {};
}

bool file_carries_mark(const platform::Location& path, std::string_view token) {
  const auto opened = open_regular_file(path);
  if (!opened) return false;
  const platform::OwnedDescriptor file(*opened);
  struct stat status {};
  std::array<char, kMarkLimit> mark{};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const ssize_t size = ::fgetxattr(file.get(), kFileMarkAttribute, mark.data(), mark.size());
  return size > 0 && std::string_view(mark.data(), static_cast<std::size_t>(size)) == token;
}

bool holds_only_own_entries(const platform::Location& folder, std::span<const std::string> names,
                            std::span<const std::string_view> records) {
  bool only = true;
  const std::error_code listed = visit_folder(folder, [&](const platform::FolderEntry& entry) {
    only = is_own_entry(entry, names, records);
    return only;
  });
  return !listed && only;
}

bool remove_own_entries(const platform::Location& folder, std::span<const std::string> names,
                        std::span<const std::string_view> records) {
  (void)visit_folder(folder, [&](const platform::FolderEntry& entry) {
    const bool record = entry.name == kPublicationMark || std::ranges::find(records, entry.name) != records.end();
    if (!record && is_own_entry(entry, names, records)) (void)platform::remove_file_through_door(folder / entry.name);
    return true;
  });
  // What someone else put in keeps the folder, and the mark that says whose it was.
  if (!holds_only_own_entries(folder, {}, records)) return false;
  for (const std::string_view record : records) (void)platform::remove_file_through_door(folder / record);
  (void)remove_publication_mark(folder);
  return !platform::remove_folder_through_door(folder);
}

Result<void> rename_with_target_error(const platform::Location& from, const platform::Location& to) {
  if (const std::error_code error = platform::rename_no_replace(from, to))
    return std::unexpected(CoreError::io(to.shown_string(), error));
  return {};
}

std::string leftover_removed_warning(const platform::Location& path) {
  return fmt::format("removed {}, left behind by an interrupted export", platform::display_path(path.shown()));
}

}  // namespace tarvix::project
