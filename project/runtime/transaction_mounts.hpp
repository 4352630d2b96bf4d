// Inside the transaction module (project/runtime/transaction): the one rule for a share mounted in the
// project. A place lies on another mount when the system tells the mounts of both the project root and
// the place, and they differ; where either cannot be told, it does not. The baseline copies nothing
// on another mount, and no rollback moves or restores anything there, so both ask here.
// Not for use outside the module.
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string_view>

#include "platform/files.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project::transaction_parts {

// The mount the project root lies on, where the system tells it.
std::optional<platform::MountIdentity> root_mount_of(const platform::OpenFolder& root);
// Whether `place` lies on another mount than `root_mount`, the project root's.
bool on_another_mount(const std::optional<platform::MountIdentity>& root_mount, const platform::Location& place);
// Whether `relative`, or a folder on the way to it, lies on another mount than the project root (a share
// mounted in the project): no transaction copies, moves or restores anything there.
bool lies_below_mount(const platform::OpenFolder& root, std::string_view relative);

}  // namespace tarvix::project::transaction_parts
