// The hold of an export's folder: the nearest existing folder of a destination is held through the
// door, so that everything the export makes below it is made in that very folder, whatever its path
// leads to later.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <filesystem>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::platform {

// Holds the nearest existing folder of `folder` (a destination's folder, as resolved when it was
// checked). A link on its way (it was swapped since the check) or a folder that cannot be opened is
// CoreError::Io at `folder`.
Result<OpenFolder> hold_export_folder(const std::filesystem::path& folder);

}  // namespace tarvix::platform
