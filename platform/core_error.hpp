// The one error type of every layer: a kind with its fields and one fixed message form per kind,
// plus the TARVIX_TRY helper that forwards an error up one call.
// Thread-safety: plain value; safe to move between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarvix {

enum class ErrorKind : std::uint8_t {
  Io,
  Parse,
  Metadata,
  Schema,
  Coordinate,
  InsufficientData,
  UndefinedStatistic,
  InvalidConfiguration,
  Cancelled,
  InternalInvariant,
  Serialization,
};

class CoreError {
 public:
  // `path` holds the path's bytes as the operating system gave them; messages show it as lossy UTF-8.
  static CoreError io(std::string path, std::error_code source);
  static CoreError parse(std::string path, std::string message);
  static CoreError metadata(std::string message);
  static CoreError schema(std::string message);
  static CoreError coordinate(std::string message);
  static CoreError insufficient_data(std::string message);
  static CoreError undefined_statistic(std::string message);
  static CoreError invalid_configuration(std::string message);
  static CoreError cancelled();
  static CoreError internal_invariant(std::string message);
  static CoreError serialization(std::string message);

  ErrorKind kind() const { return kind_; }
  // The path of Io and Parse; empty for the other kinds.
  const std::string& path() const { return path_; }
  // The message field of every kind (for Io: the I/O error's text; for Cancelled: the notes added, if any).
  const std::string& text() const { return text_; }
  // The underlying I/O error: present for Io only.
  std::optional<std::error_code> source() const;

  // The same error with "; {note}" after its text: what the failure left standing, for example.
  CoreError with_note(std::string_view note) const;

  // The whole text of the error, as the command line prints it.
  std::string message() const;
  // The structured form used only in program-fault texts: Io { path: "..", source: .. }, Metadata("..").
  std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(ErrorKind kind, std::string path, std::string text, std::error_code source)
      : kind_(kind), path_(std::move(path)), text_(std::move(text)), source_(source) {}

  ErrorKind kind_;
  std::string path_;
  std::string text_;
  std::error_code source_;
};

std::string_view error_kind_name(ErrorKind kind);

// The name other modules give to the error's message.
inline std::string display_core_error(const CoreError& error) { return error.message(); }

// Program fault: a broken internal rule no input can reach. Prints the text and aborts.
[[noreturn]] void fault(std::string_view text);

template <typename T>
using Result = std::expected<T, CoreError>;

// The error of the system call that failed last on this thread (errno), for CoreError::io.
std::error_code last_os_error();

}  // namespace tarvix

// Evaluates a Result; on error returns it from the enclosing function, otherwise yields the value.
#define TARVIX_TRY(expr)                                                     \
  ({                                                                         \
    auto&& tarvix_try_result_ = (expr);                                      \
    if (!tarvix_try_result_) return std::unexpected(std::move(tarvix_try_result_).error()); \
    *std::move(tarvix_try_result_);                                          \
  })
