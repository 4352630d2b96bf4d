/*
 * Builds errors, adds notes to them and renders them as text. The factories all go through one
 * private constructor and leave empty the fields their kind does not use; message() and debug()
 * later pick the layout from the kind. Broken internal rules do not become errors here: they end
 * the process through fault().
 */
#include "platform/core_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/debug_text.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tarvix {

// The system text is fixed at construction, so a note can be added to it later while the error
// code stays as it was.
CoreError CoreError::io(std::string path, std::error_code source) {
  std::string text = source.message();
  return CoreError(ErrorKind::Io, std::move(path), std::move(text), source);
}
CoreError CoreError::parse(std::string path, std::string message) {
  return CoreError(ErrorKind::Parse, std::move(path), std::move(message), {});
}
CoreError CoreError::metadata(std::string message) { return CoreError(ErrorKind::Metadata, {}, std::move(message), {}); }
CoreError CoreError::schema(std::string message) { return CoreError(ErrorKind::Schema, {}, std::move(message), {}); }
CoreError CoreError::coordinate(std::string message) { return CoreError(ErrorKind::Coordinate, {}, std::move(message), {}); }
CoreError CoreError::insufficient_data(std::string message) {
  return CoreError(ErrorKind::InsufficientData, {}, std::move(message), {});
}
CoreError CoreError::undefined_statistic(std::string message) {
  return CoreError(ErrorKind::UndefinedStatistic, {}, std::move(message), {});
}
CoreError CoreError::invalid_configuration(std::string message) {
  return CoreError(ErrorKind::InvalidConfiguration, {}, std::move(message), {});
}
// The text starts empty and grows only through with_note().
CoreError CoreError::cancelled() { return CoreError(ErrorKind::Cancelled, {}, {}, {}); }
CoreError CoreError::internal_invariant(std::string message) {
  return CoreError(ErrorKind::InternalInvariant, {}, std::move(message), {});
}
CoreError CoreError::serialization(std::string message) {
  return CoreError(ErrorKind::Serialization, {}, std::move(message), {});
}

// Works on a copy, so the original keeps its text. Notes add up in call order: "a" noted with "b"
// and then "c" reads "a; b; c".
CoreError CoreError::with_note(std::string_view note) const {
  CoreError noted = *this;
  noted.text_ += "; ";
  noted.text_ += note;
  return noted;
}

// Other kinds hold a default error code, which would read as success, so the kind decides and not
// the code's value.
std::optional<std::error_code> CoreError::source() const {
  if (kind_ != ErrorKind::Io) return std::nullopt;
  return source_;
}

std::string CoreError::message() const {
  switch (kind_) {
    case ErrorKind::Io: return "I/O error at " + platform::printed_path(path_) + ": " + text_;
    case ErrorKind::Parse: return "parse error at " + platform::printed_path(path_) + ": " + text_;
    case ErrorKind::Metadata: return "metadata error: " + text_;
    case ErrorKind::Schema: return "schema error: " + text_;
    case ErrorKind::Coordinate: return "coordinate error: " + text_;
    case ErrorKind::InsufficientData: return "insufficient data: " + text_;
    case ErrorKind::UndefinedStatistic: return "undefined statistic: " + text_;
    case ErrorKind::InvalidConfiguration: return "invalid configuration: " + text_;
    // No colon here: the text is empty or already begins with "; ", as in "operation cancelled; x"
    // for the note "x".
    case ErrorKind::Cancelled: return "operation cancelled" + text_;
    case ErrorKind::InternalInvariant: return "internal invariant failed: " + text_;
    case ErrorKind::Serialization: return "serialization error: " + text_;
  }
  // Reached only when the kind holds a value outside the enumeration; fault() does not return, so
  // no result is needed.
  fault("unknown error kind");
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::Parse: return "Parse";
    case ErrorKind::Metadata: return "Metadata";
    case ErrorKind::Schema: return "Schema";
    case ErrorKind::Coordinate: return "Coordinate";
    case ErrorKind::InsufficientData: return "InsufficientData";
    case ErrorKind::UndefinedStatistic: return "UndefinedStatistic";
    case ErrorKind::InvalidConfiguration: return "InvalidConfiguration";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::InternalInvariant: return "InternalInvariant";
    case ErrorKind::Serialization: return "Serialization";
  }
  fault("unknown error kind");
}

std::string CoreError::debug() const {
  const std::string name(error_kind_name(kind_));
  switch (kind_) {
    case ErrorKind::Io:
      return name + " { path: " + debug_quote(to_lossy_utf8(path_)) + ", source: " + debug_quote(text_) + " }";
    case ErrorKind::Parse:
      return name + " { path: " + debug_quote(to_lossy_utf8(path_)) + ", message: " + debug_quote(text_) + " }";
    case ErrorKind::Cancelled: return name;
    // The kinds with a single text field share this form, such as Schema("x").
    default: return name + "(" + debug_quote(text_) + ")";
  }
}

void fault(std::string_view text) {
  // A string_view need not end in a null byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  // abort() is not bound to flush open streams, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// Call it straight after the failed call, since a later library call may overwrite errno.
std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

}  // namespace tarvix
