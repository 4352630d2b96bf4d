// Where delimited text can be cut so that its stretches are read apart: at records that start past
// fixed offsets, found by following the reader's rules for quotes, delimiters and line ends over
// every stretch at once on the workers.
// Thread-safety: stateless; the text is only read.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/csv.hpp"

namespace tarvix::platform {

// For every multiple of `stretch_bytes` within the text, in order, the offset of the first record that
// starts at or past it and before the next multiple, when one does: the offsets where a reader under
// `options` begins a record (the header included; blank lines are no records). Depends on the text
// and the options alone. Under options with a comment byte, or a delimiter or quote that is a line end
// or the same byte, gives none.
std::vector<std::size_t> csv_record_cuts(std::string_view text, const CsvOptions& options, std::size_t stretch_bytes);

}  // namespace tarvix::platform
