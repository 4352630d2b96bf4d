// Delimited text (CSV, TSV): a streaming reader that knows the record number, line and byte offset of
// every record and words its failures the way users see them, and a writer that quotes only where a
// field needs it. The reader takes a header record first; every later record must have the header's
// number of fields and be valid UTF-8.
// Thread-safety: a reader, a writer and a byte source or sink belong to one thread at a time; separate
// instances share nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/open_folder.hpp"

namespace tarvix::platform {

class InputFile;

// Where a record starts: its first byte's offset in the input (from 0, a byte-order mark included),
// the line of that byte (from 1; LF, CR LF and a lone CR each end a line, inside quotes too) and the
// number of records before it (the header is record 0). Blank and comment lines are not records.
struct CsvPosition {
  std::uint64_t byte = 0;
  std::uint64_t line = 1;
  std::uint64_t record = 0;

  friend bool operator==(const CsvPosition&, const CsvPosition&) = default;
};

// A failure of the reader, the writer or the record mapping; message() is the text users see.
class CsvError {
 public:
  enum class Kind : std::uint8_t { Io, Utf8, UnequalLengths, Deserialize, Oversized };

  // A failed read or write below the codec; the message is the failure's own text.
  static CsvError io(std::string text);
  // Field `field` (from 0) of the record is not UTF-8 from byte `valid_up_to` of the field on.
  static CsvError utf8(std::optional<CsvPosition> position, std::size_t field, std::size_t valid_up_to);
  static CsvError unequal_lengths(std::optional<CsvPosition> position, std::size_t expected, std::size_t found);
  // A record that cannot become the requested value; `field` names the column at fault when one is.
  static CsvError deserialize(std::optional<CsvPosition> position, std::optional<std::size_t> field,
                              std::string detail);
  // The record at `position` holds more than `limit` fields (or bytes, when not `fields`).
  static CsvError oversized(CsvPosition position, std::size_t limit, bool fields);

  Kind kind() const { return kind_; }
  const std::optional<CsvPosition>& position() const { return position_; }
  std::string message() const;

  friend bool operator==(const CsvError&, const CsvError&) = default;

 private:
  CsvError(Kind kind, std::optional<CsvPosition> position) : kind_(kind), position_(position) {}

  Kind kind_;
  std::optional<CsvPosition> position_;
  std::string text_;                  // Io: the text; Deserialize: the detail; Oversized: the unit
  std::optional<std::size_t> field_;  // Utf8, Deserialize
  std::size_t first_ = 0;             // Utf8: valid_up_to; UnequalLengths: expected; Oversized: the limit
  std::size_t second_ = 0;            // UnequalLengths: found
};

// A pull source of bytes. next_chunk gives the next bytes (valid until the following call), an empty
// view at the end, or the failure's own text.
class CsvByteSource {
 public:
  virtual ~CsvByteSource() = default;
  virtual std::expected<std::string_view, std::string> next_chunk() = 0;
};

// Bytes held by the caller, who keeps them alive while the source is read.
std::unique_ptr<CsvByteSource> memory_csv_source(std::string_view bytes);
// A regular file read through an 8 KiB buffer; the failure to open it is InputFile::open's error.
std::expected<std::unique_ptr<CsvByteSource>, std::error_code> open_csv_file_source(const Location& path);
// An open file read the same way from its present position on; takes over its descriptor.
std::unique_ptr<CsvByteSource> csv_file_source(InputFile file);

// Far above any table or manifest the program meets, and low enough that one hostile record (a line of
// millions of delimiters, or gigabytes without a line end) costs tens of megabytes, not gigabytes.
// The UTF-8 byte order mark a file may open with; it is skipped, never read as text.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

inline constexpr std::size_t kMaxCsvRecordFields = 1048576;
inline constexpr std::size_t kMaxCsvRecordBytes = 67108864;

struct CsvOptions {
  char delimiter = ',';
  char quote = '"';
  // A line whose first byte is this one is skipped (outside quoted fields only).
  std::optional<char> comment = std::nullopt;
  // A record with more fields, or more bytes once unquoted, fails and ends the reading.
  std::size_t max_record_fields = kMaxCsvRecordFields;
  std::size_t max_record_bytes = kMaxCsvRecordBytes;
};

// One record's fields, unquoted, with the record's position. Reused from read to read.
class CsvRecord {
 public:
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::string_view operator[](std::size_t index) const {
    const FieldBounds& field = fields_[index];
    return std::string_view(bytes_.data() + field.begin, field.end - field.begin);
  }
  const CsvPosition& position() const { return position_; }
  std::vector<std::string> to_strings() const;

 private:
  friend class CsvReader;
  // Where a field lies in bytes_. A record without quotes keeps its line whole, delimiters
  // included, so that it is copied at once.
  struct FieldBounds {
    std::size_t begin;
    std::size_t end;
  };
  void clear() {
    bytes_.clear();
    fields_.clear();
    known_ascii_ = false;
  }

  std::string bytes_;
  std::vector<FieldBounds> fields_;
  bool known_ascii_ = false;
  CsvPosition position_;
};

// Reads records: the double quote (or the chosen quote byte) opens a quoted field at a field's start,
// where a doubled quote stands for one and delimiters and line ends are text; there is no escape byte.
// Records end at LF, CR LF or a lone CR; blank lines are skipped, as is a UTF-8 byte-order mark at the
// very start; fields are never trimmed.
class CsvReader {
 public:
  CsvReader(std::unique_ptr<CsvByteSource> source, CsvOptions options);

  // A reader over text, kept alive by the caller, that begins at a record of a table whose header was
  // read elsewhere: it gives the table's data records from there on, checked against `header`, and
  // looks for no byte-order mark. Positions count from the text's start, as if it held the header.
  static CsvReader continuing(std::string_view text, CsvOptions options, const CsvRecord& header);

  // Reads the first record when it has not been read yet; an empty input gives a header of no fields.
  std::expected<void, CsvError> read_header();
  // The header; meaningful once read_header (or a first read_record) has succeeded.
  const CsvRecord& header() const { return header_; }

  // Reads the next data record (the header first, when not read yet). Gives false at the end of the
  // input. A record of another length than the header's, or one that is not UTF-8, fails with its
  // position; reading may go on after such a failure. After a failure of the source, or a record past
  // the options' bounds, the reader is at its end.
  std::expected<bool, CsvError> read_record(CsvRecord& record);

 private:
  std::expected<bool, CsvError> parse_record(CsvRecord& record);
  bool parse_unquoted_record_in_window(CsvRecord& record);
  struct StopGroup {
    std::uint32_t stops;
    std::uint32_t high_bits;
  };
  StopGroup plain_stops_in(const char* bytes, std::size_t count) const;
  bool fill();
  bool refill();
  bool skip_blank_and_comment_lines();
  using StopBytes = std::array<bool, 256>;
  std::optional<char> append_until(CsvRecord& record, const StopBytes& stops);
  void read_quoted_field(CsvRecord& record);
  bool read_plain_field(CsvRecord& record);
  std::expected<void, CsvError> check_record(const CsvRecord& record) const;
  void refuse_oversized(const CsvRecord& record, bool fields);
  void consume(std::size_t count);
  void consume_byte(char byte);

  std::unique_ptr<CsvByteSource> source_;
  CsvOptions options_;
  StopBytes plain_stops_{};   // delimiter, CR, LF
  StopBytes quoted_stops_{};  // quote, CR, LF
  std::string_view window_;
  std::optional<CsvError> source_failure_;
  std::string start_bytes_;  // the first chunks while they are shorter than a byte-order mark
  // Off for the odd options under which a delimiter or quote could also end a line.
  bool unquoted_records_in_one_pass_ = false;
  bool source_done_ = false;
  bool at_start_ = true;
  bool header_read_ = false;
  bool cr_pending_ = false;
  std::uint64_t byte_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  CsvRecord header_;
};

// A reader over text the caller keeps alive while it is read.
CsvReader csv_reader_over(std::string_view text, CsvOptions options);

// Appends one record to `out`: fields joined by the delimiter, a field in double quotes (inner quotes
// doubled) only when it holds the delimiter, a double quote, CR or LF, and a single LF at the end. A
// record whose fields hold no bytes at all and number at most one is written as two double quotes, so
// that no record reads back as a blank line.
void append_csv_record(std::string& out, const std::vector<std::string_view>& fields, char delimiter);

// A push sink of bytes; a failed write gives the failure's own text.
class CsvByteSink {
 public:
  virtual ~CsvByteSink() = default;
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

// Writes records as append_csv_record lays them out, through an 8 KiB buffer into a sink.
class CsvWriter {
 public:
  CsvWriter(CsvByteSink& sink, char delimiter) : sink_(sink), delimiter_(delimiter) {}

  std::expected<void, CsvError> write_record(const std::vector<std::string_view>& fields);
  std::expected<void, CsvError> write_record(const std::vector<std::string>& fields);
  // Hands every buffered byte to the sink.
  std::expected<void, CsvError> flush();

 private:
  CsvByteSink& sink_;
  char delimiter_;
  std::string buffer_;
};

}  // namespace tarvix::platform
