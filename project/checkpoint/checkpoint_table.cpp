/*
 * Turns a declared checkpoint table on disk into typed rows by stacking pull-style byte sources
 * under a CSV reader. Each layer asks the one below for its next chunk: a plain file or a zstd
 * decoder, then the line-ending filter, then the CSV parser. open_checkpoint_table builds that
 * stack and settles the header and key columns; read_checkpoint_row then pulls one record per call
 * and classifies its cells. The reader carries the previous key and a run counter between calls,
 * so rows must be read in file order through the same reader.
 */
#include "project/checkpoint/checkpoint_table.hpp"

#include <zstd.h>

#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/codec_failure.hpp"
#include "platform/debug_text.hpp"
#include "platform/file_read.hpp"
#include "platform/number_text.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "project/checkpoint/checkpoint_validation.hpp"

namespace tarvix::project {
namespace {

// Lets unique_ptr release the decoder through zstd's own free function, which also gives back the
// buffers the context allocated. unique_ptr skips the call when it holds null.
struct DecoderDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Streams a zstd file through two fixed buffers: file bytes land in input_buffer_, decoded bytes
// in output_buffer_. An empty view marks the end of the data, so the loop never returns an empty
// one for a step that merely produced no output.
class ZstdByteSource final : public platform::CsvByteSource {
 public:
  // Both buffers get the sizes zstd recommends for streaming and are allocated once; every later
  // read and decode reuses them.
  ZstdByteSource(platform::InputFile file, std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder, std::string shown_path)
      : file_(std::move(file)),
        decoder_(std::move(decoder)),
        shown_path_(std::move(shown_path)),
        input_buffer_(ZSTD_DStreamInSize(), '\0'),
        output_buffer_(ZSTD_DStreamOutSize(), '\0') {}

  // Alternates between refilling the input and running the decoder until there is output, an error
  // or the end. The returned view points into output_buffer_, which the next call overwrites, so a
  // caller must be done with a chunk before asking for another.
  std::expected<std::string_view, std::string> next_chunk() override {
    for (;;) {
      // A refill needs both conditions. With the input used up but output_may_remain_ set, the
      // decoder still has to be called, with no new input, to hand out what it holds.
      if (input_.pos == input_.size && !output_may_remain_) {
        // Reached only once all input is consumed and nothing is waiting in the decoder. An end
        // inside a frame means truncation; an end between frames, or in a file of zero bytes, is a
        // normal finish.
        if (file_done_) {
          if (inside_frame_) return std::unexpected(failure("incomplete zstd frame at the end of the file"));
          return std::string_view();
        }
        const auto got = file_.read_some(reinterpret_cast<std::uint8_t*>(input_buffer_.data()), input_buffer_.size());
        if (!got) return std::unexpected(got.error().message());
        // A read of zero bytes marks the end of the file. The continue below then leads back to
        // the finish check before the decoder could be called with empty input.
        file_done_ = *got == 0;
        input_ = {input_buffer_.data(), *got, 0};
        continue;
      }
      ZSTD_outBuffer output{output_buffer_.data(), output_buffer_.size(), 0};
      // Advances input_.pos by what it consumed and output.pos by what it wrote. Bytes left in
      // input_ stay there for the next pass or the next call.
      const std::size_t status = ZSTD_decompressStream(decoder_.get(), &output, &input_);
      if (ZSTD_isError(status)) return std::unexpected(failure(ZSTD_getErrorName(status)));
      // A status of 0 ends a frame with all of it handed out; the next byte, if any, starts another.
      inside_frame_ = status != 0;
      // A full output buffer in an unfinished frame may hide more decoded data. If 100 input bytes
      // expand to three buffers' worth, the first call can consume all 100 and the rest comes from
      // further calls without input. A finished frame clears the flag, since calling the decoder
      // again with empty input would look like the start of a new frame.
      output_may_remain_ = inside_frame_ && output.pos == output.size;
      // Header bytes or a partial block can be consumed without yielding output; the loop then
      // goes on instead of returning an empty view, which would read as the end.
      if (output.pos > 0) return std::string_view(output_buffer_.data(), output.pos);
    }
  }

 private:
  std::string failure(std::string_view reason) const {
    return fmt::format("zstd decompression of {} failed: {}", shown_path_, reason);
  }

  platform::InputFile file_;
  std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder_;
  std::string shown_path_;
  std::string input_buffer_;
  std::string output_buffer_;
  // Starts with pos and size both 0, so the first call goes straight to reading the file.
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool file_done_ = false;
  // Holds the outcome of the last decoder call. It starts false, so a file without any frame
  // counts as complete.
  bool inside_frame_ = false;
  bool output_may_remain_ = false;
};

// A failed status lookup gives false, just like a directory or another non-regular file, so
// open_checkpoint_table treats all of these as absent.
bool names_regular_file(const std::filesystem::path& path) {
  const auto status = platform::status_through_door(platform::Location::outside(path), true);
  return status && S_ISREG(status->st_mode);
}

std::string quoted_list(const std::vector<std::string_view>& entries) {
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ", ";
    text += debug_quote(entries[i]);
  }
  return text + "]";
}

// Names must match in number, order and spelling. With fields step, loss a header of loss, step
// fails at index 0, and the message quotes both full lists.
Result<void> check_header(const platform::CsvRecord& header, const TableSpec& table) {
  bool matches = header.size() == table.fields.size();
  // matches starts as the size comparison and guards the loop, so fields[i] is never indexed past
  // its end when the header is longer.
  for (std::size_t i = 0; matches && i < header.size(); ++i) matches = header[i] == table.fields[i].name;
  if (matches) return {};
  std::vector<std::string_view> found;
  for (std::size_t i = 0; i < header.size(); ++i) found.push_back(header[i]);
  std::vector<std::string_view> declared;
  for (const FieldSpec& field : table.fields) declared.push_back(field.name);
  return std::unexpected(CoreError::invalid_configuration(fmt::format(
      "checkpoint table {} headers {} do not match schema {}", table.name, quoted_list(found), quoted_list(declared))));
}

// The three special tokens are tried before parsing and carry the value 0.0 beside their category.
// That keeps the defaulted equality of CheckpointNumber usable: two nan cells compare equal, which
// two NaN doubles would not.
std::expected<CheckpointValue, std::string> classify_number(std::string_view text, const CsvDialect& dialect) {
  using Category = CheckpointNumber::Category;
  if (text == dialect.nan_token) return CheckpointNumber{Category::nan, 0.0};
  if (text == dialect.positive_infinity_token) return CheckpointNumber{Category::positive_infinity, 0.0};
  if (text == dialect.negative_infinity_token) return CheckpointNumber{Category::negative_infinity, 0.0};
  const auto value = parse_float_text(text);
  if (!value) return std::unexpected(fmt::format("invalid number {}", debug_quote(text)));
  // Spelled-out infinities and NaN, and literals too large for a double, come here; a literal too
  // small is already a zero of its sign.
  if (!std::isfinite(*value))
    return std::unexpected(
        fmt::format("non-finite number must use the declared special token, found {}", debug_quote(text)));
  return CheckpointNumber{Category::finite, *value};
}

}  // namespace

// pending_cr_ carries a CR over a chunk boundary: after "a\r" the next chunk must begin with LF,
// so "\nb" passes and "b" fails. Only the CRLF mode sets it.
std::expected<std::string_view, std::string> CheckpointLineEndingReader::next_chunk() {
  const std::string_view chunk = TARVIX_TRY(inner_->next_chunk());
  if (chunk.empty()) {
    // An empty chunk is the end of the data, the last point at which a trailing CR can still be
    // noticed.
    if (pending_cr_) return std::unexpected("unterminated CR in checkpoint CSV");
    return chunk;
  }
  if (mode_ == LineEndings::lf) {
    if (std::memchr(chunk.data(), '\r', chunk.size()) != nullptr) return std::unexpected("CR byte in LF checkpoint CSV");
    return chunk;
  }
  for (const char byte : chunk) {
    // The pending test comes first, so in "\r\r" the second CR is judged as the missing LF and
    // fails, and the LF of a proper pair is not mistaken for a bare one.
    if (pending_cr_) {
      if (byte != '\n') return std::unexpected("CR not followed by LF in checkpoint CSV");
      pending_cr_ = false;
    } else if (byte == '\r') {
      pending_cr_ = true;
    } else if (byte == '\n') {
      return std::unexpected("bare LF in CRLF checkpoint CSV");
    }
  }
  return chunk;
}

Result<std::unique_ptr<platform::CsvByteSource>> open_zstd_csv_source(const std::filesystem::path& path) {
  auto file = platform::InputFile::open(platform::Location::outside(path));
  if (!file) return std::unexpected(CoreError::io(path.native(), file.error()));
  std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder(ZSTD_createDCtx());
  // zstd reports a failed context creation only as a null pointer, so the error is given as out of
  // memory.
  if (!decoder) return std::unexpected(CoreError::io(path.native(), std::make_error_code(std::errc::not_enough_memory)));
  return std::make_unique<ZstdByteSource>(std::move(*file), std::move(decoder), platform::printed_path(path.native()));
}

// Rebuilds the path from its components, so "runs\.\a.csv" becomes "runs/a.csv" below the
// directory on every system. The suffix is appended to the whole name, giving "a.csv.zst" rather
// than replacing the extension.
CheckpointTablePaths checkpoint_table_paths(const std::filesystem::path& directory, std::string_view file) {
  std::string relative;
  for (const std::string_view name : checkpoint_path_components(file)) {
    if (!relative.empty()) relative += '/';
    relative += name;
  }
  const std::filesystem::path plain = directory / relative;
  return {plain, std::filesystem::path(plain.native() + ".zst")};
}

Result<CheckpointTableReader> open_checkpoint_table(const std::filesystem::path& directory, const TableSpec& table,
                                                    const CsvDialect& dialect) {
  const CheckpointTablePaths paths = checkpoint_table_paths(directory, table.file);
  const bool plain = names_regular_file(paths.plain);
  const bool compressed = names_regular_file(paths.compressed);
  // Neither form takes precedence over the other, so two files that might differ end in an error
  // instead of a silent choice.
  if (plain && compressed)
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("checkpoint table is ambiguous because both {} and {} exist", platform::printed_path(paths.plain.native()),
                    platform::printed_path(paths.compressed.native()))));
  if (!plain && !compressed)
    return std::unexpected(CoreError::invalid_configuration(fmt::format(
        "checkpoint table is missing: {} or {}", platform::printed_path(paths.plain.native()),
        platform::printed_path(paths.compressed.native()))));

  std::unique_ptr<platform::CsvByteSource> bytes;
  if (plain) {
    auto source = platform::open_csv_file_source(platform::Location::outside(paths.plain));
    if (!source) return std::unexpected(CoreError::io(paths.plain.native(), source.error()));
    bytes = std::move(*source);
  } else {
    bytes = TARVIX_TRY(open_zstd_csv_source(paths.compressed));
  }
  platform::CsvOptions options;
  // validate_dialect admits only values below 128 for both characters, and these fit in a char
  // unchanged.
  options.delimiter = static_cast<char>(dialect.delimiter);
  options.quote = static_cast<char>(dialect.quote);
  // The line-ending filter sits below the parser because it has to see the raw bytes, before
  // record ends and quotes are interpreted.
  CheckpointTableReader reader(std::make_unique<platform::CsvReader>(
      std::make_unique<CheckpointLineEndingReader>(std::move(bytes), dialect.line_endings), options));

  // Has to come before any read_record, so that the header is not taken for a data row.
  if (auto header = reader.csv_->read_header(); !header)
    return std::unexpected(platform::csv_error_to_serialization_error(header.error()));
  TARVIX_TRY(check_header(reader.csv_->header(), table));
  reader.columns_ = table.fields;
  // Stores column indexes in key order, not field order. With fields step, name, loss and key
  // name, step the result is 1, 0, and rows are then compared by name first. validate_key
  // guarantees that each name is found.
  for (const std::string& name : table.key) {
    for (std::size_t column = 0; column < table.fields.size(); ++column) {
      if (table.fields[column].name == name) {
        reader.key_columns_.push_back(column);
        break;
      }
    }
  }
  return reader;
}

// Classifies all cells first and derives the key from them, then compares that key with the
// previous one. The returned row owns its texts, so it stays valid when record_ is filled again.
Result<std::optional<CheckpointRow>> read_checkpoint_row(CheckpointTableReader& reader, const TableSpec& table,
                                                         const CsvDialect& dialect) {
  const auto more = reader.csv_->read_record(reader.record_);
  if (!more) return std::unexpected(platform::csv_error_to_serialization_error(more.error()));
  if (!*more) return std::optional<CheckpointRow>();
  // Counted before the cells are examined, so error messages number data rows from 1 and leave out
  // the header.
  const std::uint64_t row = ++reader.row_count_;

  CheckpointRow result;
  result.cells.reserve(reader.columns_.size());
  for (std::size_t column = 0; column < reader.columns_.size(); ++column) {
    const FieldSpec& field = reader.columns_[column];
    auto cell = classify_checkpoint_cell(reader.record_[column], field, dialect);
    if (!cell)
      return std::unexpected(CoreError::invalid_configuration(
          fmt::format("checkpoint table {} row {} field {}: {}", table.name, row, field.name, cell.error())));
    result.cells.push_back(*std::move(cell));
  }
  for (const std::size_t column : reader.key_columns_) {
    auto key = checkpoint_key_value(result.cells[column]);
    if (!key)
      return std::unexpected(CoreError::invalid_configuration(
          fmt::format("checkpoint table {} row {} field {} has an invalid missing or numeric semantic key", table.name,
                      row, reader.columns_[column].name)));
    result.key.push_back(*std::move(key));
  }

  // Only the directly preceding key counts: keys A, A, B, A get occurrences 0, 1, 0, 0. In a table
  // sorted by key equal keys are adjacent, so there the number covers all earlier rows with that
  // key.
  const bool repeats = reader.previous_key_ && reader.previous_key_->size() == result.key.size() &&
                       checkpoint_keys_equal(*reader.previous_key_, result.key);
  reader.occurrence_ = repeats ? reader.occurrence_ + 1 : 0;
  // Only a decrease is refused. Equal keys pass and show up as an occurrence above 0.
  if (table.alignment == RowAlignment::semantic_key && reader.previous_key_ &&
      compare_checkpoint_keys(*reader.previous_key_, result.key) > 0)
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("checkpoint table {} is not sorted by its declared semantic key at row {}", table.name, row)));
  // Replaced only after both comparisons have used the old key.
  reader.previous_key_ = result.key;
  result.occurrence = reader.occurrence_;
  return result;
}

std::expected<CheckpointValue, std::string> classify_checkpoint_cell(std::string_view text, const FieldSpec& field,
                                                                     const CsvDialect& dialect) {
  // Tested ahead of the type, so a text cell spelled like null_token is missing too, and in a key
  // column it fails the row.
  if (text == dialect.null_token) return CheckpointMissing{};
  switch (field.logical_type) {
    case CheckpointLogicalType::text: return std::string(text);
    case CheckpointLogicalType::unsigned_integer: {
      const auto value = parse_u64_decimal(text);
      if (!value) return std::unexpected(fmt::format("invalid unsigned value {}", debug_quote(text)));
      // Names the alternative outright, because the variant also holds a signed integer and a bool
      // to which the value could convert.
      return CheckpointValue(std::in_place_type<std::uint64_t>, *value);
    }
    case CheckpointLogicalType::signed_integer: {
      const auto value = parse_i64_decimal(text);
      if (!value) return std::unexpected(fmt::format("invalid signed value {}", debug_quote(text)));
      return CheckpointValue(std::in_place_type<std::int64_t>, *value);
    }
    case CheckpointLogicalType::boolean:
      // Tokens match exactly, letter case included; with "true" declared, "True" is an error.
      if (text == dialect.true_token) return CheckpointValue(std::in_place_type<bool>, true);
      if (text == dialect.false_token) return CheckpointValue(std::in_place_type<bool>, false);
      return std::unexpected(fmt::format("invalid Boolean token {}", debug_quote(text)));
    case CheckpointLogicalType::number: return classify_number(text, dialect);
  }
  // Every listed type returns above, so only an enum value outside the list gets here.
  fault("unknown checkpoint logical type");
}

// The integer's signedness is kept in the key's alternative. An empty result is what
// read_checkpoint_row reports as an invalid key cell.
std::optional<CheckpointKeyValue> checkpoint_key_value(const CheckpointValue& value) {
  struct ToKey {
    std::optional<CheckpointKeyValue> operator()(const CheckpointMissing&) const { return std::nullopt; }
    std::optional<CheckpointKeyValue> operator()(const CheckpointNumber&) const { return std::nullopt; }
    std::optional<CheckpointKeyValue> operator()(const std::string& text) const { return CheckpointKeyValue(text); }
    std::optional<CheckpointKeyValue> operator()(std::uint64_t number) const {
      return CheckpointKeyValue(std::in_place_type<std::uint64_t>, number);
    }
    std::optional<CheckpointKeyValue> operator()(std::int64_t number) const {
      return CheckpointKeyValue(std::in_place_type<std::int64_t>, number);
    }
    std::optional<CheckpointKeyValue> operator()(bool flag) const {
      return CheckpointKeyValue(std::in_place_type<bool>, flag);
    }
  };
  return std::visit(ToKey{}, value);
}

// A strong ordering is possible because keys hold no floating-point values. An unsigned 9 sorts
// before a signed -1, as its alternative comes first; within one table a key column has a single
// type, so there values decide.
std::strong_ordering compare_checkpoint_keys(const CheckpointKey& a, const CheckpointKey& b) {
  // Variants order by alternative first and then by value; std::string compares its bytes unsigned.
  return a <=> b;
}

bool checkpoint_keys_equal(const CheckpointKey& a, const CheckpointKey& b) { return a == b; }

}  // namespace tarvix::project
