// The services project records share besides the atomic no-clobber write itself
// (platform::write_file_no_clobber) and the hexadecimal digest (platform::sha256_hex): how messages
// show a path.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tarvix::project {

// The path's canonical form (absolute, links resolved) when the system can resolve it, else the path
// as given; shown as lossy UTF-8. Never fails.
std::string display_path_canonical(const std::filesystem::path& path);

}  // namespace tarvix::project
