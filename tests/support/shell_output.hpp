// What a shell command prints, for checking the program's digests and file metadata against the
// system's own tools (sha256sum, stat).
// Thread-safety: stateless; each call runs its own process.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>


namespace tarvix::testing {

// The command's standard output, trailing line ends removed.
inline std::string shell_output(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return {};
  char buffer[512] = {};
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The file's SHA-256 as sha256sum prints it.
inline std::string system_sha256(const std::filesystem::path& path) {
  return shell_output("sha256sum '" + path.string() + "'").substr(0, 64);
}

}  // namespace tarvix::testing
