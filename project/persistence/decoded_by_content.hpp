// A few values decoded from a record's bytes, kept by the SHA-256 of those bytes. The same bytes always
// decode to the same value, so a command that reads an unchanged record again (the run engine judges
// the stages before, at the start of and after each stage) skips the decoding; anything the value does
// not hold, such as where its paths lead, is still looked at by the caller. The oldest is forgotten
// first.
// Thread-safety: every member takes the object's lock.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarvix::project {

template <typename Value, std::size_t Kept>
class DecodedByContent {
 public:
  std::optional<Value> find(const std::string& sha256) const {
    std::lock_guard guard(mutex_);
    for (const auto& [digest, value] : kept_)
      if (digest == sha256) return value;
    return std::nullopt;
  }

  void keep(std::string sha256, Value value) {
    std::lock_guard guard(mutex_);
    if (kept_.size() == Kept) kept_.pop_front();
    kept_.emplace_back(std::move(sha256), std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, Value>> kept_;
};

}  // namespace tarvix::project
