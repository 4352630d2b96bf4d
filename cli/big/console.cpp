#include "cli/big/console.hpp"

#include <cstdio>

#include "project/runtime/message_path.hpp"

namespace tarvix::cli::big {

namespace {

bool write_whole(std::FILE* stream, std::string_view text) {
  if (text.empty()) return true;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
  const bool flushed = std::fflush(stream) == 0;
  return written == text.size() && flushed;
}

}  // namespace

bool write_standard_output(std::string_view text) { return write_whole(stdout, text); }
// What reaches standard error is for the terminal: a name a message quotes never drives it.
bool write_standard_error(std::string_view text) { return write_whole(stderr, project::escaped_for_terminal(text)); }

}  // namespace tarvix::cli::big
