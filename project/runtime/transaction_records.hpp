// Inside the transaction module (project/runtime/transaction): the names of a transaction's own records,
// how much of one is read, and which failures to read one may pass.
// Not for use outside the module.
// Thread-safety: constants and a stateless judgement.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace tarvix::project::transaction_parts {

// A manifest lists every project file; it may be large, but never unbounded. So may a journal.
inline constexpr std::size_t kManifestReadLimit = 64 << 20;
// Inside a transaction folder: the journal of the changes the operation made beneath the root, each
// recorded before it was made (platform/write_journal).
inline constexpr const char* kChangeJournalName = "changes";
// Where what a killed export left in the exports folder is kept, below the quarantine folder.
inline constexpr std::string_view kExportLeftoversFolder = "export-leftovers/";

// Whether a failure to read a record of a transaction may pass (the disk, the memory, the descriptors).
bool may_pass(std::error_code error);

}  // namespace tarvix::project::transaction_parts
