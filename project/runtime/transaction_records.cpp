#include "project/runtime/transaction_records.hpp"

namespace tarvix::project::transaction_parts {

// Whether a failure to read a record of a transaction may pass (the disk, the memory, the descriptors):
// the rollback then fails and the next recovery tries again. Any other failure is there for good.
bool may_pass(std::error_code error) {
  for (const std::errc passing : {std::errc::io_error, std::errc::not_enough_memory, std::errc::too_many_files_open,
                                  std::errc::too_many_files_open_in_system, std::errc::resource_unavailable_try_again,
                                  std::errc::interrupted})
    if (error == passing) return true;
  return false;
}

}  // namespace tarvix::project::transaction_parts
