/*
 * Hashes the project root path, the clock, the process and a counter into an operation id.
 */
#include "project/runtime/operation_id.hpp"

#include <atomic>
#include <cstdint>

#include "platform/sha256.hpp"
#include "project/runtime/process_facts.hpp"

namespace tarvix::project {

namespace {

std::atomic<std::uint64_t> operation_counter{0};

}  // namespace

std::string new_operation_id(const platform::OpenFolder& root, ProjectCommand command) {
  // Two calls in the same millisecond of one process still hash different counters. Relaxed order
  // is enough because only the number itself matters.
  const std::uint64_t counter = operation_counter.fetch_add(1, std::memory_order_relaxed);
  platform::Sha256Hasher hasher;
  hasher.update(root.path().native());
  hasher.update_little_endian(unix_millis_now(), 16);
  hasher.update_little_endian(current_process_id(), 4);
  hasher.update_little_endian(counter, 8);
  hasher.update(project_command_display_name(command));
  return platform::to_hex(hasher.finish());
}

}  // namespace tarvix::project
