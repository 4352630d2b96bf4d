// What the gene map and cluster table readers share: the choice of syntax from a path's extension,
// the whole text of a JSON table, a delimited-text reader whose failures are parse errors at the
// table's path, and the close of a counted step between tests of the cancellation flag.
// Thread-safety: stateless; any number of tables may be read at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/event.hpp"
#include "platform/core_error.hpp"
#include "platform/csv.hpp"

namespace tarvix::core {

enum class TableSyntax : std::uint8_t { json, comma_separated, tab_separated };

// "json" exactly selects JSON; "tsv" in any letter case tab-separated text; anything else, no
// extension included, comma-separated text.
TableSyntax table_syntax_of(const std::filesystem::path& path);

// The file's bytes. A file that cannot be opened is an I/O error at the path; one that cannot be
// read to its end a serialization error with the system's text.
Result<std::string> read_json_table_text(const std::filesystem::path& path);

// A reader over the file with the syntax's delimiter, the double quote and no comment lines; the
// header is not read yet. A file that cannot be opened is a parse error at the path.
Result<platform::CsvReader> open_delimited_table(const std::filesystem::path& path, TableSyntax syntax);

// A failure of the delimited-text reader as a parse error at the table's path.
CoreError delimited_table_error(const std::filesystem::path& path, const platform::CsvError& error);

// After the last unit of a step: advances the batch's remainder, then finishes the step, testing the
// flag before and after Finished.
Result<void> finish_step_checked(ProgressBatch& batch, const CancelFlag& cancel);

}  // namespace tarvix::core
