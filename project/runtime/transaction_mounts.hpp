// Inside the transaction module (project/runtime/transaction): what lies on another mount than the
// project root (a share mounted in the project), which no transaction copies, moves or restores.
// Not for use outside the module.
// Thread-safety: stateless.
#pragma once

#include <string_view>

#include "platform/open_folder.hpp"

namespace tarvix::project::transaction_parts {

// Whether `relative` lies on another mount than the project root (a share mounted in the project): no
// transaction copies, moves or restores anything there. Where that cannot be told, it does not.
bool lies_below_mount(const platform::OpenFolder& root, std::string_view relative);

}  // namespace tarvix::project::transaction_parts
