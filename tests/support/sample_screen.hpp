// Where the sample screen of examples/ lies, for tests that run on it.
// Thread-safety: stateless.
#pragma once

#include <filesystem>

namespace tarvix::testing {

inline std::filesystem::path sample_screen_folder() {
  return std::filesystem::path(TARVIX_FIXTURES).parent_path().parent_path() / "examples";
}

}  // namespace tarvix::testing
