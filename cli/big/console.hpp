// The guided workflow's two standard streams. Each call hands the whole text to the stream in one
// write and flushes it, so lines written from different threads never interleave.
// A failed write is not reported here: it leaves the stream's error flag set, which the program turns
// into a failed exit once the command returns.
// Thread-safety: safe from any thread (the stream's own lock serializes the calls).
#pragma once

#include <string_view>

namespace tarvix::cli::big {

void write_standard_output(std::string_view text);
void write_standard_error(std::string_view text);

}  // namespace tarvix::cli::big
