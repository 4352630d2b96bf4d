// Inside the transaction module (project/runtime/transaction): copying a file's content and flushing a
// folder, as the backup and the restores do.
// Not for use outside the module.
// Thread-safety: stateless; each call works on the descriptors and folders it is given.
#pragma once

#include <system_error>

#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project::transaction_parts {

// Copies everything from `source` to the sink; reads and writes interrupted by the system repeat.
std::error_code copy_content(int source, platform::ByteSink& sink);
Result<void> sync_or_fail(const platform::Location& folder);

}  // namespace tarvix::project::transaction_parts
