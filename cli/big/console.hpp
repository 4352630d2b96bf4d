// The guided workflow's two standard streams. Each call hands the whole text to the stream in one
// write and flushes it, so lines written from different threads never interleave.
// A failed write leaves the stream's error flag set, which the program turns into a failed exit once
// the command returns; the call also says whether the text reached the stream, for a caller whose
// record depends on the text being shown (a move into quarantine counts as named only once written).
// Thread-safety: safe from any thread (the stream's own lock serializes the calls).
#pragma once

#include <string_view>

namespace tarvix::cli::big {

// True when the whole text was written and flushed (an empty text always is).
bool write_standard_output(std::string_view text);
bool write_standard_error(std::string_view text);

}  // namespace tarvix::cli::big
