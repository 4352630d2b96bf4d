// Reading a held program's operation events (JSON lines on its standard output), the cancel request
// another process writes, and the transaction folders a project was left with, for the tests that
// stop, kill or cancel a running `big` command.
// Thread-safety: plain helpers for one test thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "project/runtime/operation_event.hpp"

namespace tarvix::testing {

inline std::optional<project::OperationEvent> event_of(std::string_view line) {
  auto event = project::parse_operation_event(line);
  if (!event) return std::nullopt;
  return *event;
}

// The names in the project's transactions folder, each followed by a space; empty when it holds none.
inline std::string transactions_left(const std::filesystem::path& root) {
  std::string names;
  const std::filesystem::path folder = root / ".tarvix/runtime/transactions";
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names += entry.path().filename().string() + " ";
  return names;
}

// Asks the operation running on the project to stop, as another program would; true once written.
inline bool write_cancel_request(const std::filesystem::path& root, const std::string& operation_id) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return platform::write_file_atomically(platform::Location::outside((root / ".tarvix/runtime/cancel.json").native()),
                                         R"({"protocol_version":1,"operation_id":")" + operation_id +
                                             R"(","requested_unix_millis":)" + std::to_string(now.count()) + "}")
      .has_value();
}

}  // namespace tarvix::testing
