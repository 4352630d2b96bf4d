// The id that names one operation in its events and records, fresh for every operation of every
// process on the project.
// Thread-safety: the process-wide operation counter is atomic; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/open_folder.hpp"
#include "project/runtime/operation_event.hpp"

namespace tarvix::project {

// A fresh operation id: 64 lower-case hexadecimal digits, the SHA-256 of the root path's bytes, the
// time in Unix milliseconds (16 bytes, little-endian), the process id (4 bytes), the process-wide
// operation counter (8 bytes; taken and incremented before hashing) and the command's display name.
std::string new_operation_id(const platform::OpenFolder& root, ProjectCommand command);

}  // namespace tarvix::project
