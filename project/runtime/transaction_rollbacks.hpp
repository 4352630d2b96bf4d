// Inside the transaction module (project/runtime/transaction): its two rollbacks, which its opening and
// its recovery choose between. transaction_rollback.cpp undoes the changes a change journal
// (version 1 or 2) recorded; transaction_without_journal.cpp rolls back a transaction of the form before
// change journals, which recorded none. What both share is in transaction_paths (which paths a rollback
// may touch), transaction_restore (putting baseline files back), transaction_quarantine_plan (the moves
// into quarantine), transaction_mounts (what lies on another mount), transaction_copy and
// transaction_records.
// Not for use outside the module.
// Thread-safety: as project/runtime/transaction: the calling thread holds the exclusive operation lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "platform/write_journal.hpp"
#include "project/runtime/transaction.hpp"

namespace tarvix::project::transaction_parts {

// Undoes the changes `changes` recorded, newest first, and finalizes the transaction directory.
Result<void> undo_recorded_changes(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                                   const TransactionManifest& manifest, const std::vector<platform::ChangeRecord>& changes,
                                   RollbackReport& report);
// Why a change journal names what no rollback may touch, if it does.
std::optional<std::string> unsafe_change_path(const std::vector<platform::ChangeRecord>& changes);

// Brings every project file back to the baseline of a transaction without a change journal.
Result<void> roll_back_transaction_without_journal(const platform::OpenFolder& root,
                                                   const platform::Location& transaction_dir,
                                                   const TransactionManifest& manifest, RollbackReport& report);

}  // namespace tarvix::project::transaction_parts
