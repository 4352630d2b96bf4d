// Inside the transaction module (project/runtime/transaction): what its opening, its rollbacks and its
// recovery share. transaction_parts.cpp holds the checks and moves every rollback makes,
// transaction_rollback.cpp undoes the changes a transaction of this build recorded,
// transaction_earlier_build.cpp rolls back a transaction an earlier build left, which recorded none, and
// transaction_recovery.cpp recovers what killed operations left.
// Not for use outside the module.
// Thread-safety: as project/runtime/transaction: the calling thread holds the exclusive operation lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/io_stream.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "platform/write_journal.hpp"
#include "project/runtime/quarantine.hpp"
#include "project/runtime/transaction.hpp"

namespace tarvix::project::transaction_parts {

// A manifest lists every project file; it may be large, but never unbounded. So may a journal.
inline constexpr std::size_t kManifestReadLimit = 64 << 20;
// Inside a transaction folder: the journal of the changes the operation made beneath the root, each
// recorded before it was made (platform/write_journal).
inline constexpr const char* kChangeJournalName = "changes";
// Where what a killed export left in the exports folder is kept, below the quarantine folder.
inline constexpr std::string_view kExportLeftoversFolder = "export-leftovers/";

// An error on its way out of a rollback or recovery, with a path holding a control character escaped.
CoreError with_path_escaped(CoreError error);
CoreError refuses_link(const platform::Location& path);
// Copies everything from `source` to the sink; reads and writes interrupted by the system repeat.
std::error_code copy_content(int source, platform::ByteSink& sink);
Result<void> sync_or_fail(const platform::Location& folder);

// A relative path of plain names, none of them ".tarvix".
bool is_safe_relative_path(std::string_view path);
Result<void> check_not_a_link(const platform::Location& path);
// Every existing prefix of `relative` below the project root must not be a link.
Result<void> check_path_has_no_link(const platform::Location& base, std::string_view relative);
// Whether a failure to read a record of a transaction may pass (the disk, the memory, the descriptors).
bool may_pass(std::error_code error);
// Why a manifest names what no rollback may touch, if it does.
std::optional<std::string> unsafe_manifest_path(const TransactionManifest& manifest);

// A baseline file whose backup cannot be put back: the backup is missing, or is an entry no restore may
// read, which `entry` names relative to the transaction folder so that it can be set aside; or an earlier
// recovery set it aside already, to `set_aside` (relative to the quarantine folder).
struct UnusableBackup {
  std::string relative;
  std::string reason;
  std::optional<std::string> entry;
  std::optional<std::string> set_aside;
};
// What is wrong with the backup of `relative` in the transaction folder, if anything; an error that may
// pass fails the rollback.
Result<std::optional<UnusableBackup>> unusable_backup(const platform::OpenFolder& root,
                                                      const platform::OpenFolder& transaction,
                                                      const platform::Location& transaction_dir,
                                                      const std::string& relative);

// The baseline's paths as keys in component order, and a lookup among them.
std::vector<std::string> baseline_keys(const TransactionManifest& manifest);
bool is_baseline_path(const std::vector<std::string>& keys, const std::string& relative);

// Moves what `entry` names into its place in the quarantine folder, never onto anything there.
Result<platform::Location> move_into_quarantine(const platform::OpenFolder& root, const QuarantineEntry& entry);
// The sizes of the regular files below `folder`, links not followed; what cannot be read counts 0.
std::uint64_t regular_file_bytes(const platform::Location& folder);
// A file's size, the sum of the regular files below a folder, 0 for anything else.
std::uint64_t entry_bytes(const platform::Location& place);
bool same_inode(const platform::Location& a, const platform::Location& b);
// Rewrites one baseline file from its backup through a temporary file beside it.
Result<void> restore_file(const platform::Location& backup, const platform::Location& target);
// Whether `relative` lies on another mount than the project root (a share mounted in the project): no
// transaction copies, moves or restores anything there. Where that cannot be told, it does not.
bool lies_below_mount(const platform::OpenFolder& root, std::string_view relative);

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
// Restores each of `files` from its backup, flushes the restored names' folders, and finalizes the
// transaction directory.
Result<void> restore_and_finalize(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                  const std::vector<std::string>& files);

// Undoes the changes `changes` recorded, newest first, and finalizes the transaction directory.
Result<void> undo_recorded_changes(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                   const TransactionManifest& manifest, const std::vector<platform::ChangeRecord>& changes,
                                   RollbackReport& report);
// Why a change journal names what no rollback may touch, if it does.
std::optional<std::string> unsafe_change_path(const std::vector<platform::ChangeRecord>& changes);

// Brings every project file back to the baseline of a transaction an earlier build left.
Result<void> roll_back_earlier_build_transaction(const platform::OpenFolder& root,
                                                 const platform::Location& transaction_dir,
                                                 const TransactionManifest& manifest, RollbackReport& report);

}  // namespace tarvix::project::transaction_parts
