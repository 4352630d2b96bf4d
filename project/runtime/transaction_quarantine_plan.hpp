// Inside the transaction module (project/runtime/transaction): the moves a rollback makes into
// quarantine, planned before any is made. The project files to move come first, then the backup entries
// no restore may read; every move is entered in the quarantine's lists before the first is made, and
// none lands on anything already there.
// Not for use outside the module.
// Thread-safety: as project/runtime/transaction: the calling thread holds the exclusive operation lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/runtime/quarantine.hpp"
#include "project/runtime/transaction.hpp"
#include "project/runtime/transaction_restore.hpp"

namespace tarvix::project::transaction_parts {

// Moves what `entry` names into its place in the quarantine folder, never onto anything there.
Result<platform::Location> move_into_quarantine(const platform::OpenFolder& root, const QuarantineEntry& entry);
// The sizes of the regular files below `folder`, links not followed; what cannot be read counts 0.
std::uint64_t regular_file_bytes(const platform::Location& folder);
// A file's size, the sum of the regular files below a folder, 0 for anything else.
std::uint64_t entry_bytes(const platform::Location& place);

// The moves one rollback makes into quarantine: the project files first (`project_files` of them), then
// the backup entries no restore may read, each in `moves` at the place it goes.
struct PlannedMoves {
  std::string folder_name;  // the transaction's folder in the quarantine folder
  std::vector<QuarantineEntry> moves;
  std::size_t project_files = 0;
  std::set<std::string> planned;
  std::map<std::string, std::size_t> move_of_entry;  // backup entry -> its move
  std::optional<std::string> backup_folder;
};
// Begins the plan with the transaction's own folder in quarantine, which `report` then names.
Result<PlannedMoves> begin_planned_moves(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                         RollbackReport& report);
// Plans the move of the project file `relative` into the transaction's quarantine folder.
Result<void> plan_project_file_move(const platform::OpenFolder& root, const std::string& relative, PlannedMoves& plan);
// Plans the moves of the backup entries no restore may read into "<folder>.backup".
Result<void> plan_backup_set_asides(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                    const std::vector<UnusableBackup>& unusable, PlannedMoves& plan);
// Records every planned move in the quarantine's lists, makes them, and names them in `report`, with the
// baseline files whose backup could not be put back.
Result<void> make_planned_moves(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                const PlannedMoves& plan, const std::vector<UnusableBackup>& unusable,
                                RollbackReport& report);

}  // namespace tarvix::project::transaction_parts
