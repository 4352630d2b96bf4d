// The rollback of a transaction of this build: its change journal holds a record of every change the
// operation made beneath the root, each on disk before the change, so the rollback undoes exactly those
// and looks at nothing else. For each path the journal names, newest first: a file the operation put
// there (known by its size and modification time in nanoseconds) gets its baseline back, or goes into
// quarantine when the baseline had none; a baseline file the operation removed comes back while the path
// is still free; whatever else stands there is another hand's, and stays as that hand left it, named
// where it is in the way.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/runtime/message_path.hpp"
#include "project/runtime/transaction_parts.hpp"

namespace tarvix::project::transaction_parts {

namespace fs = std::filesystem;

namespace {

// What the journal says the operation did at one path.
struct PathChanges {
  std::string relative;                  // as the newest record spells it
  std::vector<platform::FileStamp> put;  // the files the operation put there
  bool removed_last = false;             // the operation's last change there removed the file
  std::size_t newest = 0;                // the place of that last change in the journal
};

// The journal's paths, each once, the path changed last first.
std::vector<PathChanges> changes_by_path(const std::vector<platform::ChangeRecord>& changes) {
  std::map<std::string, std::size_t> index_of;
  std::vector<PathChanges> paths;
  for (std::size_t index = 0; index < changes.size(); ++index) {
    const platform::ChangeRecord& record = changes[index];
    const auto [found, added] = index_of.try_emplace(platform::path_components_key(record.path), paths.size());
    if (added) paths.push_back(PathChanges{record.path, {}, false, 0});
    PathChanges& path = paths[found->second];
    path.relative = record.path;
    path.newest = index;
    path.removed_last = record.removed;
    if (!record.removed) path.put.push_back(record.stamp);
  }
  std::sort(paths.begin(), paths.end(), [](const PathChanges& a, const PathChanges& b) { return a.newest > b.newest; });
  return paths;
}

enum class Undo { nothing, restore, quarantine, keep };

// Whether the file standing at a path is one the operation put there: that very file, or a copy of it
// that kept its size and modification time to the nanosecond (the project copied with `cp -a`, a file a
// later rollback restored from a copied backup). A file rewritten in place, or saved anew, has another
// modification time and is never taken for the operation's.
bool is_put_by_the_operation(const PathChanges& path, const platform::FileStamp& now) {
  return std::any_of(path.put.begin(), path.put.end(), [&](const platform::FileStamp& put) {
    return put.size == now.size && put.modified_seconds == now.modified_seconds &&
           put.modified_nanoseconds == now.modified_nanoseconds;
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

Result<Undo> undo_at(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                     const PathChanges& path, bool baseline) {
  const platform::Location place = root / path.relative;
  const auto status = platform::status_through_door(place, false);
  if (!status) {
    if (status.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(CoreError::io(shown_in_message(place), status.error()));
    // Absent after the operation put a file there: another hand removed it, and that stays so.
    return path.removed_last && baseline ? Undo::restore : Undo::nothing;
  }
  if (S_ISREG(status->st_mode) && is_put_by_the_operation(path, platform::stamp_of(*status)))
    return baseline ? Undo::restore : Undo::quarantine;
  // A repeated rollback finds what the killed one restored.
  if (baseline && holds_baseline(transaction_dir / "backup" / path.relative, *status)) return Undo::nothing;
  return Undo::keep;
}

}  // namespace

std::optional<std::string> unsafe_change_path(const std::vector<platform::ChangeRecord>& changes) {
  for (const platform::ChangeRecord& record : changes)
    if (!is_safe_relative_path(record.path))
      return fmt::format("unsafe transaction recovery path: {}", shown_in_message(record.path));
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
      case Undo::nothing:
        break;
    }
  }
  TARVIX_TRY(plan_backup_set_asides(root, transaction_dir, unusable, plan));
  TARVIX_TRY(make_planned_moves(root, transaction_dir, plan, unusable, report));
  return restore_and_finalize(root, transaction_dir, restored);
}

}  // namespace tarvix::project::transaction_parts
