// Inside the transaction module (project/runtime/transaction): putting baseline files back from their
// backups. A backup no restore may read is told apart first (UnusableBackup), so that a rollback sets it
// aside instead of failing for good; every other file is put back without writing through a backup
// link, and the transaction folder is finalized once the restored names are on disk.
// Not for use outside the module.
// Thread-safety: as project/runtime/transaction: the calling thread holds the exclusive operation lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project::transaction_parts {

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

bool same_inode(const platform::Location& a, const platform::Location& b);
// Rewrites one baseline file from its backup through a temporary file beside it.
Result<void> restore_file(const platform::Location& backup, const platform::Location& target);
// Restores each of `files` from its backup, flushes the restored names' folders, and finalizes the
// transaction directory.
Result<void> restore_and_finalize(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                  const std::vector<std::string>& files);

}  // namespace tarvix::project::transaction_parts
