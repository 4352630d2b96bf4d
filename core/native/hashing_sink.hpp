// A sink in front of another that hashes every byte on its way through, in the order given, so that
// the writer of a file knows the SHA-256 of what it wrote without reading the file back. A small piece
// is hashed on the writing thread; a large one is hashed on a worker of the shared pool while it is
// written, and the write returns once both are done, so the digest still takes every piece in order.
// Thread-safety: one owner; the sink it feeds is used by one thread at a time. Lifetimes: the sink it
// feeds must outlive it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "platform/io_stream.hpp"
#include "platform/sha256.hpp"

namespace tarvix::core {

class HashingSink final : public platform::ByteSink {
 public:
  explicit HashingSink(platform::ByteSink& next) : next_(next) {}

  std::error_code write(std::span<const std::uint8_t> bytes) override;
  // Hashes bytes that reach the file another way, at their place in the file's order.
  void hash_only(std::span<const std::uint8_t> bytes);
  // The digest of everything hashed so far, as 64 hex digits; the sink starts afresh afterwards.
  std::string finish_hex();

 private:
  platform::ByteSink& next_;
  platform::Sha256Hasher hasher_;
};

}  // namespace tarvix::core
