// An edit that keeps a file's length and modification time, as a careful tamperer would: only
// re-reading the bytes can tell the file changed.
// Thread-safety: one test thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvix::testing {

// Overwrites `bytes` in place at `offset` and puts the modification time back.
inline void overwrite_keeping_stamp(const std::filesystem::path& path, std::size_t offset, const std::string& bytes) {
  const auto modified = std::filesystem::last_write_time(path);
  {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file << bytes;
  }
  std::filesystem::last_write_time(path, modified);
}

}  // namespace tarvix::testing
