#include "cli/big/console.hpp"

#include <cstdio>

namespace tarvix::cli::big {

namespace {

void write_whole(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_standard_output(std::string_view text) { write_whole(stdout, text); }
void write_standard_error(std::string_view text) { write_whole(stderr, text); }

}  // namespace tarvix::cli::big
