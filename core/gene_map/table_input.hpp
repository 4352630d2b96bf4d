// What the gene map and cluster table readers share: the choice of syntax from a path's extension,
// the whole text of a JSON table, a delimited-text reader whose failures are parse errors at the
// table's path, and the close of a counted step between tests of the cancellation flag.
// Thread-safety: stateless; any number of tables may be read at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "platform/csv.hpp"
#include "platform/json_record.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

enum class TableSyntax : std::uint8_t { json, comma_separated, tab_separated };

// "json" exactly selects JSON; "tsv" in any letter case tab-separated text; anything else, no
// extension included, comma-separated text.
TableSyntax table_syntax_of(const platform::Location& path);

// Reads the file as one JSON array, calling `read_element` at each element, with positions counted
// as a reader pulling bytes from the file counts them. A file that cannot be opened is an I/O error at
// the path; one that cannot be read to its end, or whose text breaks a rule, a serialization error
// with the reader's text.
Result<void> read_json_table(const platform::Location& path,
                             const std::function<platform::JsonResult<void>(platform::ValueSource&)>& read_element);
// The same over the table's text, already read whole.
Result<void> read_json_table_text(std::string_view text,
                                  const std::function<platform::JsonResult<void>(platform::ValueSource&)>& read_element);

// The syntax's delimiter, the double quote and no comment lines.
platform::CsvOptions delimited_table_options(TableSyntax syntax);

// A reader over the file with the syntax's delimiter, the double quote and no comment lines; the
// header is not read yet. A file that cannot be opened is a parse error at the path.
Result<platform::CsvReader> open_delimited_table(const platform::Location& path, TableSyntax syntax);
// The same over bytes the caller keeps alive while the reader is used.
platform::CsvReader delimited_table_reader(std::string_view bytes, TableSyntax syntax);

// A failure of the delimited-text reader as a parse error at the table's path.
CoreError delimited_table_error(const platform::Location& path, const platform::CsvError& error);

// Reads the next data record into `record`, then tests the flag (a raised flag wins over a failure of
// that record). Gives false at the end of the table.
Result<bool> next_table_record(platform::CsvReader& reader, platform::CsvRecord& record,
                               const platform::Location& path, const CancelFlag& cancel);

// After the last unit of a step: advances the batch's remainder, then finishes the step, testing the
// flag before and after Finished.
Result<void> finish_step_checked(ProgressBatch& batch, const CancelFlag& cancel);

}  // namespace tarvix::core
