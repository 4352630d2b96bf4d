/*
 * Reads delimited text one record at a time, with the header already consumed by the time a
 * DelimitedRows exists. Opening picks the delimiter from the extension, may start over once for a
 * text file, and moves the reader, a copy of the header and an empty record into one heap-held
 * state. Each call of next() refills that record, and position() looks into it.
 */
#include "core/native/delimited_rows.hpp"

#include "platform/codec_failure.hpp"

#include "platform/csv.hpp"
#include "platform/file_read.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {
namespace {

Result<platform::CsvReader> open_reader(const platform::InputFile& file, char delimiter) {
  // Each reader gets its own duplicate set to the first byte, so a second attempt with another
  // delimiter sees the header again.
  auto from_start = file.duplicate_from_start();
  if (!from_start) return std::unexpected(CoreError::serialization(from_start.error().message()));
  platform::CsvReader reader(platform::csv_file_source(std::move(*from_start)),
                             platform::CsvOptions{delimiter, '"', std::nullopt});
  if (auto header = reader.read_header(); !header) return std::unexpected(platform::csv_error_to_serialization_error(header.error()));
  return reader;
}

}  // namespace

struct DelimitedRows::State {
  platform::CsvReader reader;
  std::vector<std::string> header;
  platform::CsvRecord record;
};

DelimitedRows::DelimitedRows(std::unique_ptr<State> state) : state_(std::move(state)) {}
DelimitedRows::DelimitedRows(DelimitedRows&&) noexcept = default;
DelimitedRows& DelimitedRows::operator=(DelimitedRows&&) noexcept = default;
DelimitedRows::~DelimitedRows() = default;

Result<DelimitedRows> DelimitedRows::open(const platform::Location& path, std::optional<std::string_view> extension) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::unexpected(CoreError::serialization(file.error().message()));
  return open(*file, extension);
}

Result<DelimitedRows> DelimitedRows::open(const platform::InputFile& file, std::optional<std::string_view> extension) {
  // An extension that is not UTF-8 counts as none.
  if (extension && !is_valid_utf8(*extension)) extension.reset();
  const bool tab_separated = extension && platform::equals_ignoring_ascii_case(*extension, "tsv");
  const bool text_file = extension && platform::equals_ignoring_ascii_case(*extension, "txt");

  auto reader = TARVIX_TRY(open_reader(file, tab_separated ? '\t' : ','));
  // A header of `a`, a tab and `b` is one field under commas, so it is read again with tabs and
  // gives two; `a,b` keeps the comma. A header with neither delimiter is also read again and still
  // gives one field.
  if (text_file && reader.header().size() == 1) reader = TARVIX_TRY(open_reader(file, '\t'));
  std::vector<std::string> header = reader.header().to_strings();
  return DelimitedRows(std::make_unique<State>(State{std::move(reader), std::move(header), {}}));
}

const std::vector<std::string>& DelimitedRows::header() const { return state_->header; }

const platform::CsvPosition& DelimitedRows::position() const { return state_->record.position(); }

Result<std::optional<std::vector<std::string>>> DelimitedRows::next() {
  // The same record is refilled each time, so what position() refers to changes with this call,
  // while the fields go out as strings of their own.
  auto more = state_->reader.read_record(state_->record);
  if (!more) return std::unexpected(platform::csv_error_to_serialization_error(more.error()));
  if (!*more) return std::nullopt;
  return state_->record.to_strings();
}

}  // namespace tarvix::core
