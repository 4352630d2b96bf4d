/*
 * Turns what a publisher left at the destination into a sentence and attaches it to the error;
 * both said_with_publication overloads get their wording from publication_note.
 */
#include "project/export/publication_outcome.hpp"

#include <fmt/format.h>

#include "platform/paths.hpp"

namespace tarvix::project {

std::string publication_note(const std::filesystem::path& destination, AtDestination at) {
  switch (at) {
    case AtDestination::unsaid:
    case AtDestination::earlier_export_aside: return "";
    case AtDestination::as_it_was:
      return fmt::format("the new export was not published: {} is as it was", platform::printed_path(destination.native()));
    case AtDestination::new_export_unflushed:
      return fmt::format("the new export stands at {} and may not survive a power loss",
                         platform::printed_path(destination.native()));
    case AtDestination::new_export:
      return fmt::format("the new export stands at {}", platform::printed_path(destination.native()));
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new enumerator is not handled.
  return "";
}

CoreError said_with_publication(const CoreError& error, const std::filesystem::path& destination, AtDestination at) {
  const std::string note = publication_note(destination, at);
  // An empty note means there is nothing to add, so unsaid and earlier_export_aside return the
  // error unchanged.
  return note.empty() ? error : error.with_note(note);
}

CoreError said_with_publication(const PublicationFailure& failure, const std::filesystem::path& destination) {
  return said_with_publication(failure.error, destination, failure.at);
}

}  // namespace tarvix::project
