#include "project/runtime/transaction_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "platform/descriptor_io.hpp"
#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/folder_tree.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/path_destination.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/random_name.hpp"
#include "platform/door_testing.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/project_boundary.hpp"
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project::transaction_parts {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1 << 16;

// Where an earlier recovery moved the backup entry `backup` into quarantine, if its full list says so.
std::optional<std::string> earlier_set_aside(const platform::OpenFolder& root, const platform::Location& backup) {
  const auto text = platform::read_regular_file_bounded(quarantine_list_path(root), kManifestReadLimit);
  if (!text) return std::nullopt;
  const std::string origin = backup.path().native();
  for (const QuarantineEntry& entry : parse_quarantine_list(*text))
    if (entry.origin == origin) return entry.kept;
  return std::nullopt;
}

}  // namespace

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

// Copies everything from `source` to the sink; reads and writes interrupted by the system repeat.
std::error_code copy_content(int source, platform::ByteSink& sink) {
  std::array<std::uint8_t, kCopyChunk> chunk{};
  platform::DescriptorSource input(source);
  std::error_code write_error;
  const auto read_error = platform::read_in_chunks(input, chunk, [&](std::span<const std::uint8_t> piece) {
    write_error = sink.write(piece);
    return !write_error;
  });
  return read_error ? read_error : write_error;
}

Result<void> sync_or_fail(const platform::Location& folder) {
  if (const auto error = platform::sync_folder(folder))
    return std::unexpected(CoreError::io(shown_in_message(folder), error));
  return {};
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

// Whether a failure to read a record of a transaction may pass (the disk, the memory, the descriptors):
// the rollback then fails and the next recovery tries again. Any other failure is there for good.
bool may_pass(std::error_code error) {
  for (const std::errc passing : {std::errc::io_error, std::errc::not_enough_memory, std::errc::too_many_files_open,
                                  std::errc::too_many_files_open_in_system, std::errc::resource_unavailable_try_again,
                                  std::errc::interrupted})
    if (error == passing) return true;
  return false;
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


// What is wrong with the backup of `relative` in the transaction folder, if anything; an error that may
// pass fails the rollback.
Result<std::optional<UnusableBackup>> unusable_backup(const platform::OpenFolder& root,
                                                      const platform::OpenFolder& transaction,
                                                      const platform::Location& transaction_dir,
                                                      const std::string& relative) {
  const std::string spelled = "backup/" + relative;
  const platform::Location backup = transaction / spelled;
  const auto destination = platform::where_place_leads(backup, platform::LinksOnTheWay::refused);
  if (!destination) {
    if (may_pass(destination.error().error))
      return std::unexpected(CoreError::io(shown_in_message(transaction / destination.error().part), destination.error().error));
    return UnusableBackup{relative, "cannot be looked at", destination.error().part.native(), std::nullopt};
  }
  if (destination->leading_out) {
    const std::string link = destination->leading_out->native();
    if (link == spelled) return UnusableBackup{relative, "is a symbolic link", link, std::nullopt};
    return UnusableBackup{relative, "lies behind the symbolic link " + shown_in_message(transaction / link), link, std::nullopt};
  }
  if (!destination->exists) {
    // A recovery killed after it set the backup aside, and before it finished, left it in quarantine.
    if (auto kept = earlier_set_aside(root, transaction_dir / spelled))
      return UnusableBackup{relative, "could not be used and was set aside by an earlier recovery", std::nullopt, std::move(kept)};
    return UnusableBackup{relative, "is missing", std::nullopt, std::nullopt};
  }
  const auto status = platform::status_through_door(backup, false);
  if (!status) return std::unexpected(CoreError::io(shown_in_message(backup), status.error()));
  if (!S_ISREG(status->st_mode)) return UnusableBackup{relative, "is not a regular file", spelled, std::nullopt};
  const auto opened = platform::open_regular_file_for_reading(backup, false);
  if (opened) {
    ::close(opened->descriptor);
    return std::nullopt;
  }
  if (may_pass(opened.error())) return std::unexpected(CoreError::io(shown_in_message(backup), opened.error()));
  return UnusableBackup{relative, "cannot be read", spelled, std::nullopt};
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

// Moves what `entry` names into its place in the quarantine folder, never onto anything there.
Result<platform::Location> move_into_quarantine(const platform::OpenFolder& root, const QuarantineEntry& entry) {
  const platform::Location source = root / entry.origin;
  const platform::Location target = quarantine_folder(root) / entry.kept;
  if (const auto error = platform::make_folders(target.parent_path()))
    return std::unexpected(CoreError::io(shown_in_message(target.parent_path()), error));
  if (const auto error = platform::rename_through_door(source, target, RENAME_NOREPLACE))
    return std::unexpected(CoreError::io(shown_in_message(source), error));
  platform::reach_pause_point("quarantine-moved", target.shown_string());
  return target;
}

// The sizes of the regular files below `folder`, links not followed; what cannot be read counts 0.
std::uint64_t regular_file_bytes(const platform::Location& folder) {
  std::uint64_t bytes = 0;
  const auto own = platform::status_through_door(folder, false);
  if (!own || !S_ISDIR(own->st_mode)) return bytes;
  std::vector<platform::Location> pending{folder};
  while (!pending.empty()) {
    const platform::Location directory = std::move(pending.back());
    pending.pop_back();
    const auto entries = platform::list_folder(directory);
    if (!entries) continue;
    for (const platform::FolderEntry& entry : *entries) {
      const platform::Location path = directory / entry.name;
      const auto status = platform::status_through_door(path, false);
      if (!status) continue;
      if (S_ISDIR(status->st_mode)) pending.push_back(path);
      if (S_ISREG(status->st_mode)) bytes += static_cast<std::uint64_t>(status->st_size);
    }
  }
  return bytes;
}

bool same_inode(const platform::Location& a, const platform::Location& b) {
  const auto first = platform::status_through_door(a, false);
  const auto second = platform::status_through_door(b, false);
  return first && second && S_ISREG(first->st_mode) && platform::identity_of(*first) == platform::identity_of(*second);
}

namespace {

// Puts the backup itself back under the target's name, through a temporary link beside it: the file
// keeps its identity, which the records of an earlier transaction stacked below may name.
std::error_code link_back(const platform::Location& backup, const platform::Location& target) {
  const platform::Location temporary =
      target.parent_path() / platform::random_temporary_name(platform::kTemporaryFilePrefix);
  if (const auto error = platform::link_through_door(backup, temporary)) return error;
  const auto error = platform::rename_through_door(temporary, target);
  if (error) (void)platform::remove_file_through_door(temporary);
  return error;
}

}  // namespace

// Puts one baseline file back from its backup, never writing through a backup link: the backup linked
// back where the file system allows, else a copy through a temporary file beside the target.
Result<void> restore_file(const platform::Location& backup, const platform::Location& target) {
  // A target still linked to its backup already holds the baseline content and time.
  if (same_inode(backup, target)) return {};
  if (!link_back(backup, target)) return {};
  auto file = TARVIX_TRY(platform::AtomicFile::create(
      target, platform::AtomicWriteOptions{platform::ExistingTarget::replace, false}));
  const auto opened = platform::open_regular_file_for_reading(backup, false);
  if (!opened) return std::unexpected(CoreError::io(backup.shown_string(), opened.error()));
  const platform::OwnedDescriptor input(opened->descriptor);
  if (const auto error = copy_content(input.get(), file)) return std::unexpected(file.fail(error));
  if (const auto error = file.set_modified_time(opened->modified_seconds, opened->modified_nanoseconds)) {
    return std::unexpected(file.fail(error));
  }
  return file.commit();
}

// What a set-aside entry holds: a file's size, the sum of the regular files below a folder, 0 for anything else.
std::uint64_t entry_bytes(const platform::Location& place) {
  const auto status = platform::status_through_door(place, false);
  if (!status) return 0;
  if (S_ISREG(status->st_mode)) return static_cast<std::uint64_t>(status->st_size);
  return regular_file_bytes(place);
}
bool lies_below_mount(const platform::OpenFolder& root, std::string_view relative) {
  const auto own = platform::mount_of(platform::Location(root));
  if (!own) return false;
  // Each folder on the way, then the entry itself (a file may be mounted too).
  fs::path place;
  for (const fs::path& part : fs::path(relative)) {
    place /= part;
    const auto mount = platform::mount_of(root / place);
    if (!mount) return false;
    if (*mount != *own) return true;
  }
  return false;
}

Result<PlannedMoves> begin_planned_moves(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                         RollbackReport& report) {
  PlannedMoves plan;
  // A link or a file where the transaction's folder would go is passed by, so that the moves can be made.
  plan.folder_name = TARVIX_TRY(quarantine_folder_for(root, transaction_dir.filename().native()));
  report.quarantine_folder = (quarantine_folder(root) / plan.folder_name).shown();
  return plan;
}

Result<void> plan_project_file_move(const platform::OpenFolder& root, const std::string& relative, PlannedMoves& plan) {
  const platform::Location source = root / relative;
  const auto status = platform::status_through_door(source, false);
  if (!status) return std::unexpected(CoreError::io(shown_in_message(source), status.error()));
  QuarantineEntry entry{false, static_cast<std::uint64_t>(status->st_size), {}, relative};
  entry.kept = TARVIX_TRY(free_quarantine_place(root, plan.folder_name + "/" + relative, plan.planned));
  plan.planned.insert(entry.kept);
  plan.moves.push_back(std::move(entry));
  plan.project_files = plan.moves.size();
  return {};
}

Result<void> plan_backup_set_asides(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                    const std::vector<UnusableBackup>& unusable, PlannedMoves& plan) {
  // Where each backup entry set aside goes, below "<id>.backup": a later recovery finds it gone, and ends.
  for (const UnusableBackup& backup : unusable) {
    if (!backup.entry || plan.move_of_entry.contains(*backup.entry)) continue;
    if (!plan.backup_folder) plan.backup_folder = TARVIX_TRY(quarantine_folder_for(root, plan.folder_name + ".backup"));
    const platform::Location source = transaction_dir / *backup.entry;
    QuarantineEntry entry{false, entry_bytes(source), {}, source.path().native()};
    const std::string_view folder = "backup";
    const std::string below = backup.entry->starts_with(folder) ? backup.entry->substr(folder.size()) : "/" + *backup.entry;
    entry.kept = TARVIX_TRY(free_quarantine_place(root, *plan.backup_folder + below, plan.planned));
    plan.planned.insert(entry.kept);
    plan.move_of_entry.emplace(*backup.entry, plan.moves.size());
    plan.moves.push_back(std::move(entry));
  }
  return {};
}

Result<void> make_planned_moves(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                const PlannedMoves& plan, const std::vector<UnusableBackup>& unusable,
                                RollbackReport& report) {
  if (!plan.moves.empty()) TARVIX_TRY(record_quarantine_moves(root, plan.moves, &report.notes));
  std::vector<fs::path> moved_to;
  for (const QuarantineEntry& entry : plan.moves)
    moved_to.push_back(TARVIX_TRY(move_into_quarantine(root, entry)).shown());
  for (std::size_t index = 0; index < plan.project_files; ++index) {
    report.quarantined.push_back(moved_to[index]);
    report.quarantined_bytes += plan.moves[index].bytes;
  }
  for (const UnusableBackup& backup : unusable) {
    UnrestoredFile& unrestored = report.unrestored.emplace_back();
    unrestored.file = (root / backup.relative).shown();
    unrestored.backup = (transaction_dir / "backup" / backup.relative).shown();
    unrestored.reason = backup.reason;
    if (backup.entry) unrestored.quarantined = moved_to[plan.move_of_entry.at(*backup.entry)];
    if (backup.set_aside) unrestored.quarantined = (quarantine_folder(root) / *backup.set_aside).shown();
  }
  return {};
}

Result<void> restore_and_finalize(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                  const std::vector<std::string>& files) {
  std::set<std::string> restored_names;
  std::vector<platform::Location> restored_folders;
  for (const std::string& relative : files) {
    const platform::Location target = root / relative;
    if (const auto error = platform::make_folders(target.parent_path()))
      return std::unexpected(CoreError::io(shown_in_message(target.parent_path()), error));
    TARVIX_TRY(restore_file(transaction_dir / "backup" / relative, target));
    platform::reach_pause_point("rollback-restored-file", target.shown_string());
    if (restored_names.insert(target.parent_path().path().native()).second)
      restored_folders.push_back(target.parent_path());
  }
  // The restored names must be on disk before the transaction that could restore them again is gone.
  for (const platform::Location& folder : restored_folders) TARVIX_TRY(sync_or_fail(folder));
  return finalize_transaction_directory(transaction_dir);
}

}  // namespace tarvix::project::transaction_parts
