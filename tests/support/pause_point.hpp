// Stops a test's process at one named point of a longer file operation (a publication's
// "export-moved-aside", a transaction's "commit-rename"), through the door's test pause.
// Thread-safety: set it while no other thread makes file calls.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/door_testing.hpp"

namespace tarvix::testing {

// From now on `at` is told the path the point `point` concerns each time the program reaches it;
// replaces any pause set before. platform::set_door_call_pause_for_testing({}) removes it.
inline void at_pause_point(std::string point, std::function<void(const std::filesystem::path&)> at) {
  platform::set_door_call_pause_for_testing(
      [point = std::move(point), at = std::move(at)](std::string_view reached, const std::string& path) {
        if (reached == point) at(path);
      });
}

}  // namespace tarvix::testing
