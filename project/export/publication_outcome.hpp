// What stands at an export's destination once its publisher is done with it, and the one wording of
// it that every command's message uses. A publisher says what it left (its failure carries it); the
// commands that publish several exports, or fail after one was published, say each destination's with
// the same words.
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/core_error.hpp"

namespace tarvix::project {

enum class AtDestination : std::uint8_t {
  // Not published, and nothing more is said: the export was refused, or its content could not be made,
  // before anything could take the destination's name; the error says why.
  unsaid,
  // Not published: whatever the run made beside it is gone, and it holds what it held.
  as_it_was,
  // Not published, and the earlier export could not be put back: the error names where it is kept.
  earlier_export_aside,
  // The publishing rename put the new export there, and flushing that failed.
  new_export_unflushed,
  // The new export stands there, flushed.
  new_export,
};

// The note for `destination` (as the user named it): "the new export was not published: {} is as it
// was", "the new export stands at {} and may not survive a power loss" or "the new export stands at
// {}"; empty where the error itself says it all (unsaid, earlier_export_aside).
std::string publication_note(const std::filesystem::path& destination, AtDestination at);
// `error` with that note, when there is one.
CoreError said_with_publication(const CoreError& error, const std::filesystem::path& destination, AtDestination at);

// A publisher's failure: its error, and what it left at its destination.
struct PublicationFailure {
  CoreError error;
  AtDestination at = AtDestination::unsaid;
};
template <typename T>
using Publishing = std::expected<T, PublicationFailure>;

// The failure worded for `destination`.
CoreError said_with_publication(const PublicationFailure& failure, const std::filesystem::path& destination);

}  // namespace tarvix::project
