/*
 * Writes rows as a native binary table or as a JSON array, and reads a native table's header back.
 * A native table is an eight-byte magic number and an eight-byte row count, both little-endian,
 * then a CBOR list of column names and one CBOR map per row. Rows report their fields to a
 * TableFieldSink, and the sinks here count, encode or collect them. The first row is collected as
 * a value because its keys name the columns; later rows are encoded directly. The count is patched
 * in last, so a source need not know its total.
 */
#include "core/native/native_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "core/analysis/hashing.hpp"
#include "core/native/block_waves.hpp"
#include "core/native/flush_while_writing.hpp"
#include "core/native/hashing_sink.hpp"
#include "platform/codec_failure.hpp"
#include "platform/file_read.hpp"
#include "platform/json_writer.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {

using platform::AtomicFile;
using platform::BufferedFileWriter;
using platform::CborEncodeError;
using platform::CborEncoder;
using platform::CborEntry;
using platform::CborValue;
using platform::CborWrite;

// An absent value still reports its key, so the number of fields and the column names do not
// depend on which values a row happens to have.
void TableFieldSink::optional_float(std::string_view key, const std::optional<double>& value) {
  if (value) {
    floating(key, *value);
  } else {
    null(key);
  }
}

namespace {

constexpr std::size_t kRowBatch = static_cast<std::size_t>(kItemBatchSize);

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Works by shifts, so the result does not depend on the byte order of the machine: 0x0102 gives
// the bytes 02, 01 and six zeros.
std::array<std::uint8_t, 8> little_endian(std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// The inverse of little_endian. Each byte is widened to 64 bits before the shift, since shifting a
// plain int by up to 56 would be undefined.
std::uint64_t read_little_endian(const std::array<std::uint8_t, 8>& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// Counts the fields of a row, for the head of a definite-length map.
class FieldCounter final : public TableFieldSink {
 public:
  void text(std::string_view, std::string_view) override { ++count; }
  void unsigned_integer(std::string_view, std::uint64_t) override { ++count; }
  void signed_integer(std::string_view, std::int64_t) override { ++count; }
  void floating(std::string_view, double) override { ++count; }
  void boolean(std::string_view, bool) override { ++count; }
  void null(std::string_view) override { ++count; }
  // A path counts even when its bytes are not UTF-8: the CborFieldWriter pass that follows fails
  // on it, so the whole row is given up.
  void path(std::string_view, std::string_view) override { ++count; }

  std::uint64_t count = 0;
};

// Writes each field as a CBOR map entry straight into the stream.
class CborFieldWriter final : public TableFieldSink {
 public:
  explicit CborFieldWriter(CborEncoder& encoder) : encoder_(encoder) {}

  void text(std::string_view key, std::string_view value) override {
    if (entry(key)) keep(encoder_.write_text(value));
  }
  void unsigned_integer(std::string_view key, std::uint64_t value) override {
    if (entry(key)) keep(encoder_.write_unsigned(value));
  }
  void signed_integer(std::string_view key, std::int64_t value) override {
    if (entry(key)) keep(encoder_.write_signed(value));
  }
  void floating(std::string_view key, double value) override {
    if (entry(key)) keep(encoder_.write_float(value));
  }
  void boolean(std::string_view key, bool value) override {
    if (entry(key)) keep(encoder_.write_bool(value));
  }
  void null(std::string_view key) override {
    if (entry(key)) keep(encoder_.write_null());
  }
  void path(std::string_view key, std::string_view bytes) override {
    // Checked before the bytes are looked at, so that a bad path does not replace an earlier
    // failure. CBOR text has to be UTF-8, which is why other bytes end the row here.
    if (failure) return;
    if (!is_valid_utf8(bytes)) {
      failure = CborEncodeError::value(std::string(kPathNotUtf8Message));
      return;
    }
    text(key, bytes);
  }

  // The first failure of the row. The sink's methods return nothing, so whoever calls write_fields
  // has to look here afterwards; once it is set, later fields write nothing.
  std::optional<CborEncodeError> failure;

 private:
  // Writes the key and tells whether its value may follow. After a failed key the value is
  // skipped, as it would otherwise stand in the place of a key.
  bool entry(std::string_view key) {
    if (failure) return false;
    keep(encoder_.write_text(key));
    return !failure;
  }
  void keep(const CborWrite& written) {
    if (!written && !failure) failure = written.error();
  }

  CborEncoder& encoder_;
};

// Appends each field to the entries of a generic map value.
class ValueFieldCollector final : public TableFieldSink {
 public:
  void text(std::string_view key, std::string_view value) override { add(key, CborValue::text(std::string(value))); }
  void unsigned_integer(std::string_view key, std::uint64_t value) override {
    add(key, CborValue::unsigned_integer(value));
  }
  void signed_integer(std::string_view key, std::int64_t value) override {
    // CBOR holds a negative number n as -1 - n, so -5 is passed as 4. Adding 1 before negating
    // keeps the smallest 64-bit value in range: it becomes the largest positive one, where a plain
    // negation would overflow.
    add(key, value >= 0 ? CborValue::unsigned_integer(static_cast<std::uint64_t>(value))
                        : CborValue::negative_integer(static_cast<std::uint64_t>(-(value + 1))));
  }
  void floating(std::string_view key, double value) override { add(key, CborValue::floating(value)); }
  void boolean(std::string_view key, bool value) override { add(key, CborValue::boolean(value)); }
  void null(std::string_view key) override { add(key, CborValue::null()); }
  void path(std::string_view key, std::string_view bytes) override {
    if (!is_valid_utf8(bytes)) {
      // The field is left out of `entries`, so the entries are incomplete once `failure` is set;
      // table_row_value checks it before it builds a map from them.
      if (!failure) failure = platform::CborValueError{std::string(kPathNotUtf8Message)};
      return;
    }
    text(key, bytes);
  }

  std::vector<CborEntry> entries;
  std::optional<platform::CborValueError> failure;

 private:
  void add(std::string_view key, CborValue value) {
    entries.push_back(CborEntry{CborValue::text(std::string(key)), std::move(value)});
  }
};

// Writes each field as a member of the open JSON object.
class JsonFieldWriter final : public TableFieldSink {
 public:
  explicit JsonFieldWriter(platform::JsonWriter& writer) : writer_(writer) {}

  void text(std::string_view key, std::string_view value) override {
    writer_.key(key);
    writer_.string(value);
  }
  void unsigned_integer(std::string_view key, std::uint64_t value) override {
    writer_.key(key);
    writer_.unsigned_integer(value);
  }
  void signed_integer(std::string_view key, std::int64_t value) override {
    writer_.key(key);
    writer_.signed_integer(value);
  }
  void floating(std::string_view key, double value) override {
    writer_.key(key);
    writer_.number(value);
  }
  void boolean(std::string_view key, bool value) override {
    writer_.key(key);
    writer_.boolean(value);
  }
  void null(std::string_view key) override {
    writer_.key(key);
    writer_.null();
  }
  void path(std::string_view key, std::string_view bytes) override {
    if (failure) {
      // The document already failed; keep it well formed until the row ends.
      null(key);
      return;
    }
    writer_.key(key);
    // The key is already out when the path is refused, so a null takes the place of the value and
    // the member stays complete.
    if (auto written = writer_.path(bytes); !written) {
      failure = written.error();
      writer_.null();
    }
  }

  std::optional<CoreError> failure;

 private:
  platform::JsonWriter& writer_;
};

CoreError unsupported_target() {
  return CoreError::invalid_configuration("project records must be JSON metadata or native binary results");
}

platform::AtomicWriteOptions write_options(bool replace) {
  return platform::AtomicWriteOptions{replace ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse,
                                      true};
}

// A list of rows read in order, as a source.
class IndexedRowSource final : public TableRowSource {
 public:
  // Keeps a reference only: the list must outlive this source.
  explicit IndexedRowSource(const TableRows& rows) : rows_(rows) {}
  std::optional<std::uint64_t> total() const override { return rows_.size(); }
  bool next() override {
    // The first call stays on row 0 and later ones step on, so a list of two rows gives true at 0,
    // true at 1 and false at 2. An empty list gives false at once. `write_fields` may be called
    // only after a call that gave true.
    if (started_) ++index_;
    started_ = true;
    return index_ < rows_.size();
  }
  void write_fields(TableFieldSink& sink) const override { rows_.write_fields(index_, sink); }
  bool indefinite_later_rows() const override { return rows_.indefinite_later_rows(); }
  std::span<const std::string_view> columns_without_rows() const override { return rows_.columns_without_rows(); }

 private:
  const TableRows& rows_;
  std::size_t index_ = 0;
  bool started_ = false;
};

// Writes one row after the first, encoded directly by its row type; `write_fields` reports the row's
// fields to a sink.
template <typename WriteFields>
CborWrite encode_later_row(CborEncoder& encoder, bool indefinite, const WriteFields& write_fields) {
  // An indefinite map needs no count but must be closed by a break. A definite one needs its count
  // first, so `write_fields` runs twice, once to count and once to write, and must report the same
  // number of fields both times.
  if (indefinite) {
    if (auto head = encoder.begin_indefinite_map(); !head) return head;
  } else {
    FieldCounter counter;
    write_fields(counter);
    if (auto head = encoder.begin_map(counter.count); !head) return head;
  }
  CborFieldWriter fields(encoder);
  write_fields(fields);
  // By now the head and perhaps some fields are in the stream. Nothing takes them back, so the
  // caller must give up the output after a failure.
  if (fields.failure) return std::unexpected(*fields.failure);
  return indefinite ? encoder.write_break() : CborWrite{};
}

// An empty list still writes an array head with length 0, so a table without columns keeps the
// same layout.
CborWrite write_column_list(CborEncoder& encoder, const std::vector<std::string>& columns) {
  if (auto head = encoder.begin_array(columns.size()); !head) return head;
  for (const auto& column : columns) {
    if (auto name = encoder.write_text(column); !name) return name;
  }
  return {};
}

// Writes to the file writer itself and not through a hashing sink, which would take these bytes as
// coming after the rows. The writer is left just behind the count, at byte 16, so nothing may be
// written after this.
Result<void> patch_row_count(BufferedFileWriter& out, std::uint64_t rows) {
  if (auto position = seek_native_table_row_count(out); !position) {
    return std::unexpected(platform::io_error_to_serialization_error(position.error()));
  }
  const auto count = little_endian(rows);
  if (auto error = out.write(count)) return std::unexpected(platform::io_error_to_serialization_error(error));
  if (auto error = out.flush()) return std::unexpected(platform::io_error_to_serialization_error(error));
  return {};
}

std::unexpected<CoreError> encoding_failure(const CborEncodeError& error) {
  return std::unexpected(platform::cbor_encode_error_to_serialization_error(error));
}

// The rows after the first of a source, one at a time as it produces them; gives their count.
Result<std::uint64_t> write_later_source_rows(CborEncoder& encoder, TableRowSource& rows,
                                              const AnalysisContext& context, ProgressBatch& batch) {
  const bool indefinite = rows.indefinite_later_rows();
  const auto write_fields = [&](TableFieldSink& sink) { rows.write_fields(sink); };
  std::uint64_t written_rows = 0;
  // The caller has already taken and written the first row, so the first next() here moves to the
  // second one and the count given back leaves the first out.
  while (rows.next()) {
    TARVIX_TRY(check_cancelled(context.cancel));
    if (auto written = encode_later_row(encoder, indefinite, write_fields); !written) {
      return encoding_failure(written.error());
    }
    tick_progress_batch(batch);
    ++written_rows;
  }
  return written_rows;
}

// Rows encoded together on one worker. The boundaries are fixed, whatever the number of threads, and
// a block's bytes depend on its rows alone, so the file is the same however the blocks were spread.
constexpr std::size_t kTableRowsPerBlock = 2048;

struct EncodedRows {
  std::string bytes;
  // The first row of the block that could not be stored; the bytes before it are of no use.
  std::optional<CborEncodeError> failure;
};

// Encodes rows [first, end) into `into`, reusing the room its bytes already have.
void encode_row_block(const TableRows& rows, std::size_t first, std::size_t end, EncodedRows& into) {
  platform::MemorySink sink;
  // The buffer is lent to the sink and handed back at the end, also after a failure, so the slot
  // keeps its capacity for another block.
  sink.bytes = std::move(into.bytes);
  sink.bytes.clear();
  into.failure.reset();
  CborEncoder encoder(sink);
  const bool indefinite = rows.indefinite_later_rows();
  // Stops at the first row that fails, so `failure` belongs to the lowest failing row of the
  // block.
  for (std::size_t index = first; index < end && !into.failure; ++index) {
    // Blocks are encoded on several workers at once from the same list, so its `write_fields` must
    // allow concurrent calls for different rows.
    const auto write_fields = [&](TableFieldSink& fields) { rows.write_fields(index, fields); };
    if (auto written = encode_later_row(encoder, indefinite, write_fields); !written) into.failure = written.error();
  }
  into.bytes = std::move(sink.bytes);
}

// The rows after the first of a list: blocks are encoded on the workers a wave at a time, so only two
// waves are held in memory, and each wave is written in row order while the next one is encoded; the
// progress of a wave follows its write. Gives their count.
Result<std::uint64_t> write_later_indexed_rows(platform::ByteSink& out, const TableRows& rows,
                                               const AnalysisContext& context, ProgressBatch& batch) {
  // Row 0 is written by the caller. The list must hold at least that row, since `total -
  // first_row` would wrap around for an empty one.
  const std::size_t first_row = 1;
  const std::size_t total = rows.size();
  const auto block_start = [&](std::size_t block) { return first_row + block * kTableRowsPerBlock; };
  const auto block_end = [&](std::size_t block) { return std::min(block_start(block) + kTableRowsPerBlock, total); };
  // Rounds up. With 5000 rows, 4999 remain and (4999 + 2047) / 2048 gives 3 blocks: rows 1 to
  // 2048, 2049 to 4096 and 4097 to 4999. With a single row it gives 0 blocks.
  const std::size_t blocks = (total - first_row + kTableRowsPerBlock - 1) / kTableRowsPerBlock;
  // Why the write stopped; set by the one thread that stopped it.
  std::optional<CoreError> stop;
  const bool written = run_block_waves<EncodedRows>(
      blocks, 4 * platform::WorkerPool::calling_concurrency(),
      [&](std::size_t block, EncodedRows& into) { encode_row_block(rows, block_start(block), block_end(block), into); },
      [&](std::size_t, std::span<EncodedRows> wave) {
        // Blocks are looked at in row order, so the failure reported is that of the earliest bad
        // row, whichever worker met its own first. The blocks before it in the wave have been
        // written by then, which does no harm as the unfinished file is dropped.
        for (const EncodedRows& block : wave) {
          if (context.cancel.is_raised()) {
            stop = CoreError::cancelled();
          } else if (block.failure) {
            stop = platform::cbor_encode_error_to_serialization_error(*block.failure);
          } else if (auto error = out.write(as_bytes(block.bytes))) {
            stop = platform::cbor_encode_error_to_serialization_error(CborEncodeError::io(error));
          }
          if (stop) return false;
        }
        return true;
      },
      [&](std::size_t first, std::span<EncodedRows> wave) {
        for (std::size_t block = first; block < first + wave.size(); ++block) {
          // Progress is counted per row but cancellation is asked for once a block, after that
          // block's rows have been counted.
          for (std::size_t row = block_start(block); row < block_end(block); ++row) tick_progress_batch(batch);
          if (context.cancel.is_raised()) {
            stop = CoreError::cancelled();
            return false;
          }
        }
        return true;
      });
  // Each callback sets `stop` before it returns false, which is what the dereference relies on.
  if (!written) return std::unexpected(*stop);
  return total - first_row;
}

// Writes the header, the column list and the first row, then hands the rest to `write_later_rows`
// (given the sink to write to and an encoder over it, giving the count it wrote) and patches the count
// in. With `digest`, every byte is hashed as it is written; the header is hashed with the source's
// total as its count, so the digest is of the final file only when that total is the count written:
// otherwise `digest` is left empty.
template <typename WriteLaterRows>
Result<void> write_native_table(AtomicFile& file, TableRowSource& rows, const AnalysisContext& context,
                                ProgressBatch& batch, std::string* digest, const WriteLaterRows& write_later_rows) {
  std::optional<CborValue> first;
  std::vector<std::string> columns;
  // The column list stands before the rows in the file, so the first row has to be fetched before
  // anything is written. A source without rows supplies the names itself.
  if (rows.next()) {
    first = TARVIX_TRY(table_row_value(rows));
    columns = TARVIX_TRY(table_columns(*first));
  } else {
    const auto fixed = rows.columns_without_rows();
    columns.assign(fixed.begin(), fixed.end());
  }

  BufferedFileWriter out(file, BufferedFileWriter::kTableBuffer);
  const auto magic = little_endian(kNativeTableMagic);
  const auto placeholder = little_endian(0);
  // The header goes straight to `out`, before the hashing sink exists, so that the zero
  // placeholder never reaches the hasher.
  if (auto error = out.write(magic)) return std::unexpected(platform::io_error_to_serialization_error(error));
  if (auto error = out.write(placeholder)) return std::unexpected(platform::io_error_to_serialization_error(error));
  std::optional<HashingSink> hashing;
  const std::optional<std::uint64_t> expected_rows = rows.total();
  if (digest != nullptr) {
    hashing.emplace(out);
    hashing->hash_only(magic);
    // Hashes the count the file is expected to end up with. An unknown total is hashed as 0, and
    // the digest is then thrown away below.
    hashing->hash_only(little_endian(expected_rows.value_or(0)));
  }
  // From here on everything goes through this one sink, so the hasher sees the column list and the
  // rows in file order, right after the header.
  platform::ByteSink& sink = hashing ? static_cast<platform::ByteSink&>(*hashing) : out;

  CborEncoder encoder(sink);
  if (auto written = write_column_list(encoder, columns); !written) return encoding_failure(written.error());

  std::uint64_t written_rows = 0;
  if (first) {
    if (auto written = platform::encode_cbor_value(encoder, *first); !written) return encoding_failure(written.error());
    tick_progress_batch(batch);
    ++written_rows;
    // Called only when there was a first row; write_later_indexed_rows depends on that. It is
    // given both the bare sink, for blocks encoded elsewhere, and the encoder, for rows encoded in
    // place.
    written_rows += TARVIX_TRY(write_later_rows(sink, encoder));
  }
  end_progress_batch(batch);
  TARVIX_TRY(check_cancelled(context.cancel));

  // The count goes in only after the rows have been flushed without an error, so a failed write of
  // the last rows is reported before the header is touched.
  if (auto error = out.flush()) return std::unexpected(platform::io_error_to_serialization_error(error));
  TARVIX_TRY(patch_row_count(out, written_rows));
  // With a total of 3 and 3 rows written the digest is kept; with 2 written, or with no total at
  // all, the comparison is false and an empty string tells write_table to hash the file itself.
  if (digest != nullptr && hashing) *digest = expected_rows == written_rows ? hashing->finish_hex() : std::string();
  return {};
}

template <typename WriteLaterRows>
Result<void> native_table_write(const platform::Location& target, TableRowSource& rows, bool replace,
                                const AnalysisContext& context, std::string* digest,
                                const WriteLaterRows& write_later_rows) {
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress(context, AnalysisStep::write_table, Progress::count(0, rows.total()));
  // A cancellation noticed here returns before a temporary file has been created.
  TARVIX_TRY(check_cancelled(context.cancel));
  auto file = TARVIX_TRY(AtomicFile::create(target, write_options(replace)));
  {
    // The inner scope ends the watching thread before the commit below, as FlushWhileWriting
    // requires. On the early return it also ends first, since `file` was declared earlier and is
    // destroyed later.
    FlushWhileWriting flush(file);
    ProgressBatch batch(progress, kRowBatch);
    // A failure drops the file, which removes the temporary file.
    auto written = write_native_table(file, rows, context, batch, digest,
                                      [&](platform::ByteSink& out, CborEncoder& encoder) {
                                        return write_later_rows(out, encoder, batch);
                                      });
    if (!written) return std::unexpected(platform::naming_failed_write(std::move(written).error(), file));
  }
  TARVIX_TRY(file.commit([&] { return context.cancel.is_raised(); }));
  finish_analysis_progress(progress);
  return {};
}

// With `digest`, the bytes are hashed as they are written: the JSON form is written straight through.
Result<void> json_table_write(const platform::Location& target, TableRowSource& rows, bool replace,
                              const AnalysisContext& context, std::string* digest) {
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress(context, AnalysisStep::write_cache, Progress::indeterminate());
  TARVIX_TRY(check_cancelled(context.cancel));
  auto file = TARVIX_TRY(AtomicFile::create(target, write_options(replace)));

  BufferedFileWriter out(file, BufferedFileWriter::kTableBuffer);
  std::optional<HashingSink> hashing;
  if (digest != nullptr) hashing.emplace(out);
  platform::ByteSink& sink = hashing ? static_cast<platform::ByteSink&>(*hashing) : out;
  platform::JsonWriter json(platform::JsonWriterOptions{platform::JsonLayout::compact, JsonNumberStyle::generic});
  // Called after each row, so the text of the whole table is not gathered in memory. `piece` is a
  // named local because the sink is given only a view of it.
  auto drain = [&]() -> std::error_code {
    const std::string piece = json.take_output();
    return sink.write(as_bytes(piece));
  };
  json.begin_array();
  while (rows.next()) {
    json.begin_object();
    JsonFieldWriter fields(json);
    rows.write_fields(fields);
    // Returns before the row is drained, so the null put in for the bad path never reaches the
    // file, and the file is dropped uncommitted.
    if (fields.failure) return std::unexpected(*fields.failure);
    json.end_object();
    if (auto error = drain()) return std::unexpected(file.fail(error));
  }
  json.end_array();
  // Carries the closing bracket. For a source without rows it is the only drain, and the file
  // holds an empty array.
  if (auto error = drain()) return std::unexpected(file.fail(error));
  if (auto error = out.flush()) return std::unexpected(file.fail(error));

  TARVIX_TRY(file.commit([&] { return context.cancel.is_raised(); }));
  // Set only after the commit has succeeded, so a failed write leaves the caller's string as it
  // was. Nothing is patched afterwards in this form, so the running digest already covers the
  // final bytes.
  if (digest != nullptr && hashing) *digest = hashing->finish_hex();
  finish_analysis_progress(progress);
  return {};
}

// `write_later_rows` writes a native table's rows after the first (given the sink, an encoder over it
// and the progress batch) and gives their count. With `digest`, gives the SHA-256 of the committed file.
template <typename WriteLaterRows>
Result<void> write_table(const platform::Location& target, TableRowSource& rows, bool replace, const AnalysisContext& context,
                         std::string* digest, const WriteLaterRows& write_later_rows) {
  const auto extension = platform::file_extension(target.path().native());
  // Both accepted extensions are ASCII, so an extension that is not valid UTF-8 never matches.
  if (extension == "tarvixt") {
    TARVIX_TRY(native_table_write(target, rows, replace, context, digest, write_later_rows));
    // A count that differed from the source's total left the header's hash unknown: read the file back.
    if (digest != nullptr && digest->empty()) *digest = TARVIX_TRY(hash_file_sha256(target));
    return {};
  }
  // The JSON form takes all its rows through next(), so `write_later_rows` is not used for it.
  if (extension == "json") return json_table_write(target, rows, replace, context, digest);
  // Any other extension is refused before a file is created or a row is read.
  return std::unexpected(unsupported_target());
}

Result<void> write_indexed_table(const platform::Location& target, const TableRows& rows, bool replace,
                                 const AnalysisContext& context, std::string* digest) {
  // For a native table this source supplies only the first row and the total; the later rows are
  // read from `rows` by index. For JSON it supplies all of them.
  IndexedRowSource source(rows);
  return write_table(target, source, replace, context, digest,
                     [&](platform::ByteSink& out, CborEncoder&, ProgressBatch& batch) {
                       return write_later_indexed_rows(out, rows, context, batch);
                     });
}

}  // namespace

Result<void> write_table_rows(const platform::Location& target, const TableRows& rows, bool replace,
                              const AnalysisContext& context) {
  return write_indexed_table(target, rows, replace, context, nullptr);
}

Result<std::string> write_hashed_table_rows(const platform::Location& target, const TableRows& rows, bool replace,
                                            const AnalysisContext& context) {
  std::string digest;
  TARVIX_TRY(write_indexed_table(target, rows, replace, context, &digest));
  return digest;
}

Result<void> write_table_row_source(const platform::Location& target, TableRowSource& rows, bool replace,
                                    const AnalysisContext& context) {
  return write_table(target, rows, replace, context, nullptr,
                     [&](platform::ByteSink&, CborEncoder& encoder, ProgressBatch& batch) {
                       // A source can only step forward, so its later rows are encoded one by one
                       // on this thread instead of in blocks on the workers. After a successful
                       // write the source is used up.
                       return write_later_source_rows(encoder, rows, context, batch);
                     });
}

// The source must stand on a row, that is, its last next() must have given true.
Result<CborValue> table_row_value(const TableRowSource& rows) {
  ValueFieldCollector collector;
  rows.write_fields(collector);
  if (collector.failure) return std::unexpected(platform::value_encode_error_to_serialization_error(*collector.failure));
  return CborValue::map(std::move(collector.entries));
}

Result<std::vector<std::string>> table_columns(const CborValue& first_row) {
  if (first_row.kind() != CborValue::Kind::map) {
    return std::unexpected(CoreError::serialization("table rows must be named records"));
  }
  // The names keep the order of the row's fields, and a name that occurs twice is listed twice.
  std::vector<std::string> columns;
  std::span<const CborEntry> entries = first_row.entries();
  while (auto name = TARVIX_TRY(next_table_column_name(entries))) columns.push_back(std::move(*name));
  return columns;
}

// Uses the span as a cursor: for the keys `id` and `name`, successive calls give `id`, `name` and
// then none. The entry is stepped over even when its key turns out not to be text.
Result<std::optional<std::string>> next_table_column_name(std::span<const CborEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  const CborEntry& entry = entries.front();
  entries = entries.subspan(1);
  if (entry.key.kind() != CborValue::Kind::text) return std::unexpected(CoreError::serialization("table field must be text"));
  return entry.key.string();
}

std::expected<std::uint64_t, std::error_code> seek_native_table_row_count(BufferedFileWriter& writer) {
  constexpr std::uint64_t kRowCountOffset = 8;
  if (auto error = writer.seek(kRowCountOffset)) return std::unexpected(error);
  return kRowCountOffset;
}

CoreError naming_failed_read(const NativeTableReader& table, CoreError error) {
  const std::error_code failure = table.reader.read_failure();
  // Only a failed read of the file gets the path added. A decoding error, where the reader itself
  // reports no failure, is passed on unchanged, and so is any error of a table opened without a
  // path.
  if (!failure || table.path.empty()) return error;
  return CoreError::io(table.path, failure);
}

namespace {

// The header of the table read through `table.reader` from its present position, into `table`.
Result<void> read_native_table_header(NativeTableReader& table) {
  std::array<std::uint8_t, 8> magic{};
  if (auto error = platform::read_exact(table.reader, magic.data(), magic.size())) {
    return std::unexpected(platform::io_error_to_serialization_error(error));
  }
  // Compared before anything else is read, so a file of another kind is refused without its next
  // bytes being taken for a count or a list.
  if (read_little_endian(magic) != kNativeTableMagic) {
    return std::unexpected(CoreError::serialization("unsupported Tarvix table format"));
  }
  std::array<std::uint8_t, 8> count{};
  if (auto error = platform::read_exact(table.reader, count.data(), count.size())) {
    return std::unexpected(platform::io_error_to_serialization_error(error));
  }
  platform::CborDecoder decoder(table.reader);
  auto names = platform::decode_cbor_text_list(decoder);
  if (!names) return std::unexpected(platform::cbor_decode_error_to_serialization_error(names.error()));
  table.columns = std::move(*names);
  // The count is taken as the file declares it; nothing here compares it with the rows that
  // follow.
  table.declared_rows = table.rows_remaining = read_little_endian(count);
  return {};
}

Result<NativeTableReader> open_native_table(platform::BufferedFileReader file, std::string path) {
  // The file and the path move into the table before the header is read, because
  // naming_failed_read needs both to describe a failure.
  NativeTableReader table{{}, std::move(file), 0, 0, std::move(path)};
  if (auto read = read_native_table_header(table); !read) return std::unexpected(naming_failed_read(table, read.error()));
  return table;
}

}  // namespace

Result<NativeTableReader> open_native_table(const platform::Location& path) {
  auto opened = platform::BufferedFileReader::open(path);
  if (!opened) return std::unexpected(platform::io_error_to_serialization_error(opened.error()));
  return open_native_table(*std::move(opened), path.shown_string());
}

Result<NativeTableReader> open_native_table(platform::InputFile opened) {
  // An open file brings no path along, so the empty one makes its read failures keep their unnamed
  // error.
  return open_native_table(platform::BufferedFileReader::over(std::move(opened)), {});
}

// Call this only after the last row has been read: it tries to take one more byte, and a row still
// unread would be reported as trailing data. Getting zero bytes means the end of the file.
Result<void> check_native_table_end(NativeTableReader& table) {
  std::uint8_t byte = 0;
  const auto got = table.reader.read_some(&byte, 1);
  if (!got) return std::unexpected(platform::io_error_to_serialization_error(got.error()));
  if (*got != 0) return std::unexpected(CoreError::serialization("trailing data in Tarvix table"));
  return {};
}

}  // namespace tarvix::core
