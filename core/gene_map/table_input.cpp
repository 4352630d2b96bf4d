/*
 * Picks a table's syntax from its path and reads the table as JSON or as delimited records. JSON
 * is read within one call, which passes the caller's element function to a sequence read over the
 * document. A delimited table, from a file or from memory, becomes a reader that the caller
 * advances record by record. Failures of either route reach the caller as CoreError.
 */
#include "core/gene_map/table_input.hpp"

#include "platform/codec_failure.hpp"
#include "platform/file_read.hpp"
#include "platform/paths.hpp"

namespace tarvix::core {

TableSyntax table_syntax_of(const platform::Location& path) {
  const auto extension = platform::file_extension(path.path().native());
  if (extension == "json") return TableSyntax::json;
  if (extension && platform::equals_ignoring_ascii_case(*extension, "tsv")) return TableSyntax::tab_separated;
  // A path without an extension, or with another such as "txt", also ends here.
  return TableSyntax::comma_separated;
}

Result<void> read_json_table(const platform::Location& path,
                             const std::function<platform::JsonResult<void>(platform::ValueSource&)>& read_element) {
  // Held in a local until the return, because the parse below works on a view of it.
  const std::string text =
      TARVIX_TRY(platform::read_whole_file(path, platform::serialization_error_after_open));
  return read_json_table_text(text, read_element);
}

Result<void> read_json_table_text(std::string_view text,
                                  const std::function<platform::JsonResult<void>(platform::ValueSource&)>& read_element) {
  auto read = platform::read_json_document(
      text, [&](platform::ValueSource& source) { return platform::read_sequence(source, read_element); },
      platform::JsonPositionMode::stream);
  if (!read) return std::unexpected(platform::to_core_error(read.error()));
  return {};
}

platform::CsvOptions delimited_table_options(TableSyntax syntax) {
  const char delimiter = syntax == TableSyntax::tab_separated ? '\t' : ',';
  return platform::CsvOptions{delimiter, '"', std::nullopt};
}

Result<platform::CsvReader> open_delimited_table(const platform::Location& path, TableSyntax syntax) {
  auto source = platform::open_csv_file_source(path);
  // A source that can't be opened is reported as a parse error under the map's path, just like a
  // malformed record.
  if (!source) return std::unexpected(CoreError::parse(path.shown_string(), source.error().message()));
  return platform::CsvReader(std::move(*source), delimited_table_options(syntax));
}

platform::CsvReader delimited_table_reader(std::string_view bytes, TableSyntax syntax) {
  return platform::CsvReader(platform::memory_csv_source(bytes), delimited_table_options(syntax));
}

CoreError delimited_table_error(const platform::Location& path, const platform::CsvError& error) {
  return CoreError::parse(path.shown_string(), error.message());
}

Result<bool> next_table_record(platform::CsvReader& reader, platform::CsvRecord& record,
                               const platform::Location& path, const CancelFlag& cancel) {
  auto more = reader.read_record(record);
  // Tested before the read's own result, so a raised flag wins over both a malformed record and
  // the end of the table.
  TARVIX_TRY(check_cancelled(cancel));
  if (!more) return std::unexpected(delimited_table_error(path, more.error()));
  return *more;
}

Result<void> finish_step_checked(ProgressBatch& batch, const CancelFlag& cancel) {
  end_progress_batch(batch);
  // A cancelled step returns here, after its batch is ended but before its progress is finished.
  // The second test catches a flag raised while progress was being finished.
  TARVIX_TRY(check_cancelled(cancel));
  finish_analysis_progress(batch.reporter());
  return check_cancelled(cancel);
}

}  // namespace tarvix::core
