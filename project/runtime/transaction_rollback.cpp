// The rollback of a transaction with a change journal (version 1 or 2): the journal holds a record of
// every change the operation made beneath the root, each on disk before the change (a new name before it
// was made), so the rollback undoes exactly those and looks at nothing else. Each path the journal names
// is taken as one history, newest path first: the state before the operation's first change of it (the
// baseline's file, or nothing) comes back when what stands there is any state the operation made (a file
// it put there, known by its size, modification time in nanoseconds and digest, or the path left empty by
// its removal or rename); a file the operation put where the baseline had none goes into quarantine. A
// temporary file the operation made is removed, and so is a folder it made once it is empty. Whatever else
// stands there is another hand's, and stays as that hand left it, named where it is in the way.
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/transaction_mounts.hpp"
#include "project/runtime/transaction_paths.hpp"
#include "project/runtime/transaction_quarantine_plan.hpp"
#include "project/runtime/transaction_restore.hpp"
#include "project/runtime/transaction_rollbacks.hpp"

namespace tarvix::project::transaction_parts {

namespace fs = std::filesystem;

namespace {

// What the journal says the operation did at one path.
struct PathChanges {
  std::string relative;                    // as the newest record spells it
  std::vector<platform::ChangeRecord> put;  // the files the operation put there
  bool emptied = false;                     // the operation removed the file there, or renamed it away
  bool made_file = false;                   // the operation made a temporary file there
  bool made_folder = false;                 // the operation made a folder there
  std::size_t newest = 0;                   // the place of its last change in the journal
};

// The journal's paths, each once, the path changed last first.
std::vector<PathChanges> changes_by_path(const std::vector<platform::ChangeRecord>& changes) {
  using Kind = platform::ChangeRecord::Kind;
  std::map<std::string, std::size_t> index_of;
  std::vector<PathChanges> paths;
  for (std::size_t index = 0; index < changes.size(); ++index) {
    const platform::ChangeRecord& record = changes[index];
    const auto [found, added] = index_of.try_emplace(platform::path_components_key(record.path), paths.size());
    if (added) paths.push_back(PathChanges{record.path, {}, false, false, false, 0});
    PathChanges& path = paths[found->second];
    path.relative = record.path;
    path.newest = index;
    path.emptied = path.emptied || record.kind == Kind::removed;
    path.made_file = path.made_file || record.kind == Kind::made_file;
    path.made_folder = path.made_folder || record.kind == Kind::made_folder;
    if (record.kind == Kind::put) path.put.push_back(record);
  }
  std::sort(paths.begin(), paths.end(), [](const PathChanges& a, const PathChanges& b) { return a.newest > b.newest; });
  return paths;
}

enum class Undo { nothing, restore, quarantine, keep, remove_temporary, remove_folder };

// The digest of the regular file at `place`, read without following a link.
std::optional<platform::Sha256Digest> digest_of(const platform::Location& place) {
  const auto opened = platform::open_regular_file_for_reading(place, false);
  if (!opened) return std::nullopt;
  const platform::OwnedDescriptor held(opened->descriptor);
  const auto digest = platform::digest_of_open_file(held.get());
  return digest ? std::optional(*digest) : std::nullopt;
}

// Whether the file standing at a path is one the operation put there: that very file, or a copy of it
// that kept its size, its modification time to the nanosecond and, where the operation took it, its
// content (the project copied with `cp -a`, a file a later rollback restored from a copied backup). A
// file rewritten in place, saved anew, or another file copied there keeping the time (`cp -p`, `touch
// -r`) is never taken for the operation's. The content is read only when size and time match.
bool is_put_by_the_operation(const PathChanges& path, const platform::Location& place, const platform::FileStamp& now) {
  std::optional<std::optional<platform::Sha256Digest>> digest_now;
  return std::any_of(path.put.begin(), path.put.end(), [&](const platform::ChangeRecord& put) {
    if (put.stamp.size != now.size || put.stamp.modified_seconds != now.modified_seconds ||
        put.stamp.modified_nanoseconds != now.modified_nanoseconds)
      return false;
    if (!put.digest) return true;
    if (!digest_now) digest_now = digest_of(place);
    return *digest_now == put.digest;
  });
}

// Whether the file standing at a path (`now`) is the baseline's: its backup itself, or a copy of it a restore made (which
// keeps the backup's size and modification time).
bool holds_baseline(const platform::Location& backup, const struct stat& now) {
  const auto kept = platform::status_through_door(backup, false);
  if (!kept || !S_ISREG(now.st_mode)) return false;
  if (platform::identity_of(*kept) == platform::identity_of(now)) return true;
  return kept->st_size == now.st_size && kept->st_mtim.tv_sec == now.st_mtim.tv_sec &&
         kept->st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

// A name the system cannot reach (a file where a folder was) stands for nothing there.
bool stands_for_nothing(std::error_code error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

Result<Undo> undo_at(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                     const PathChanges& path, bool baseline) {
  const platform::Location place = root / path.relative;
  const auto status = platform::status_through_door(place, false);
  if (!status) {
    if (!stands_for_nothing(status.error()))
      return std::unexpected(CoreError::io(shown_in_message(place), status.error()));
    // Left empty by the operation's own removal or rename: the baseline's file comes back. Absent after
    // the operation only put a file there: another hand removed it, and that stays so.
    return path.emptied && baseline ? Undo::restore : Undo::nothing;
  }
  if (path.made_folder && !baseline) return S_ISDIR(status->st_mode) ? Undo::remove_folder : Undo::keep;
  // Its name was drawn at random by the operation's own write: no other hand made it.
  if (path.made_file && !baseline) return S_ISREG(status->st_mode) ? Undo::remove_temporary : Undo::keep;
  if (S_ISREG(status->st_mode) && is_put_by_the_operation(path, place, platform::stamp_of(*status)))
    return baseline ? Undo::restore : Undo::quarantine;
  // A repeated rollback finds what the killed one restored.
  if (baseline && holds_baseline(transaction_dir / "backup" / path.relative, *status)) return Undo::nothing;
  return Undo::keep;
}

// Removes the temporary files of the operation's writes that no live write holds, then the folders it
// made that are empty by now, the innermost first (the later made first).
void remove_made_entries(const platform::OpenFolder& root, const std::vector<std::string>& temporaries,
                         const std::vector<std::string>& folders) {
  for (const std::string& relative : temporaries) (void)platform::remove_abandoned_temporary_file(root / relative);
  for (const std::string& relative : folders) (void)platform::remove_folder_through_door(root / relative);
}

}  // namespace

namespace {

// Whether the system could name `relative` at all: no component longer than a name may be, and the
// whole within a path's length.
bool fits_the_system(std::string_view relative) {
  if (relative.size() >= PATH_MAX) return false;
  const fs::path path(relative);
  return std::all_of(path.begin(), path.end(), [](const fs::path& part) { return part.native().size() <= NAME_MAX; });
}

}  // namespace

std::optional<std::string> unsafe_change_path(const std::vector<platform::ChangeRecord>& changes) {
  for (const platform::ChangeRecord& record : changes) {
    if (!is_safe_relative_path(record.path))
      return fmt::format("unsafe transaction recovery path: {}", shown_in_message(record.path));
    if (!fits_the_system(record.path))
      return fmt::format("overlong transaction recovery path, which no system call can reach: {}", shown_in_message(record.path));
  }
  return std::nullopt;
}

Result<void> undo_recorded_changes(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                   const TransactionManifest& manifest, const std::vector<platform::ChangeRecord>& changes,
                                   RollbackReport& report) {
  const auto transaction = platform::open_folder_through_door(transaction_dir, false);
  if (!transaction) return std::unexpected(CoreError::io(shown_in_message(transaction_dir), transaction.error()));
  const std::vector<std::string> keys = baseline_keys(manifest);
  PlannedMoves plan = TARVIX_TRY(begin_planned_moves(root, transaction_dir, report));
  std::vector<std::string> restored;
  std::vector<std::string> temporaries;
  std::vector<std::string> folders;
  std::vector<UnusableBackup> unusable;
  for (const PathChanges& path : changes_by_path(changes)) {
    // A share mounted in the project is never the transaction's to put back.
    if (lies_below_mount(root, path.relative)) continue;
    // A link on the way would lead a restore elsewhere; a link at the path itself is another hand's
    // entry, kept as it is.
    if (const auto folder = fs::path(path.relative).parent_path(); !folder.empty()) {
      TARVIX_TRY(check_path_has_no_link(root / "", folder.native()));
    }
    switch (TARVIX_TRY(undo_at(root, transaction_dir, path, is_baseline_path(keys, path.relative)))) {
      case Undo::restore:
        if (auto backup = TARVIX_TRY(unusable_backup(root, *transaction, transaction_dir, path.relative)))
          unusable.push_back(std::move(*backup));
        else
          restored.push_back(path.relative);
        break;
      case Undo::quarantine:
        TARVIX_TRY(plan_project_file_move(root, path.relative, plan));
        break;
      case Undo::keep:
        report.kept.push_back((root / path.relative).shown());
        break;
      case Undo::remove_temporary:
        temporaries.push_back(path.relative);
        break;
      case Undo::remove_folder:
        folders.push_back(path.relative);
        break;
      case Undo::nothing:
        break;
    }
  }
  TARVIX_TRY(plan_backup_set_asides(root, transaction_dir, unusable, plan));
  TARVIX_TRY(make_planned_moves(root, transaction_dir, plan, unusable, report));
  remove_made_entries(root, temporaries, folders);
  return restore_and_finalize(root, transaction_dir, restored);
}

}  // namespace tarvix::project::transaction_parts
