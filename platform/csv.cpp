#include "platform/csv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/core_error.hpp"
#include "platform/descriptor_io.hpp"
#include "platform/file_read.hpp"
#include "platform/utf8.hpp"

namespace tarvix::platform {
namespace {

constexpr std::size_t kBufferBytes = 8192;

class MemoryByteSource final : public CsvByteSource {
 public:
  explicit MemoryByteSource(std::string_view bytes) : bytes_(bytes) {}
  std::expected<std::string_view, std::string> next_chunk() override { return std::exchange(bytes_, {}); }

 private:
  std::string_view bytes_;
};

class FileByteSource final : public CsvByteSource {
 public:
  explicit FileByteSource(int descriptor) : descriptor_(descriptor), buffer_(kBufferBytes, '\0') {}
  ~FileByteSource() override { ::close(descriptor_); }
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  std::expected<std::string_view, std::string> next_chunk() override {
    const std::span bytes(reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size());
    const auto count = read_available(descriptor_, bytes);
    if (!count) return std::unexpected(count.error().message());
    return std::string_view(buffer_.data(), *count);
  }

 private:
  int descriptor_;
  std::string buffer_;
};

constexpr std::uint64_t kHighBits = 0x8080808080808080U;
constexpr std::size_t kStopGroupBytes = 16;

// Eight bytes at a time: records are checked whole before their fields are looked at one by one.
bool is_ascii(std::string_view bytes) {
  std::uint64_t any = 0;
  std::size_t at = 0;
  for (; at + sizeof any <= bytes.size(); at += sizeof any) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    any |= word;
  }
  for (; at < bytes.size(); ++at) any |= static_cast<unsigned char>(bytes[at]);
  return (any & kHighBits) == 0;
}

std::string position_prefix(const CsvPosition& position) {
  return fmt::format("record {} (line: {}, byte: {})", position.record, position.line, position.byte);
}

}  // namespace

CsvError CsvError::io(std::string text) {
  CsvError error(Kind::Io, std::nullopt);
  error.text_ = std::move(text);
  return error;
}

CsvError CsvError::utf8(std::optional<CsvPosition> position, std::size_t field, std::size_t valid_up_to) {
  CsvError error(Kind::Utf8, position);
  error.field_ = field;
  error.first_ = valid_up_to;
  return error;
}

CsvError CsvError::unequal_lengths(std::optional<CsvPosition> position, std::size_t expected, std::size_t found) {
  CsvError error(Kind::UnequalLengths, position);
  error.first_ = expected;
  error.second_ = found;
  return error;
}

CsvError CsvError::deserialize(std::optional<CsvPosition> position, std::optional<std::size_t> field,
                               std::string detail) {
  CsvError error(Kind::Deserialize, position);
  error.field_ = field;
  error.text_ = std::move(detail);
  return error;
}

CsvError CsvError::oversized(CsvPosition position, std::size_t limit, bool fields) {
  CsvError error(Kind::Oversized, position);
  error.first_ = limit;
  error.text_ = fields ? "fields" : "bytes";
  return error;
}

std::string CsvError::message() const {
  switch (kind_) {
    case Kind::Io: return text_;
    case Kind::Utf8: {
      const std::string detail =
          fmt::format("invalid utf-8: invalid UTF-8 in field {} near byte index {}", *field_, first_);
      if (!position_) return fmt::format("CSV parse error: field {}: {}", *field_, detail);
      return fmt::format("CSV parse error: record {} (line {}, field: {}, byte: {}): {}", position_->record,
                         position_->line, *field_, position_->byte, detail);
    }
    case Kind::UnequalLengths: {
      const std::string detail =
          fmt::format("found record with {} fields, but the previous record has {} fields", second_, first_);
      if (!position_) return "CSV error: " + detail;
      return "CSV error: " + position_prefix(*position_) + ": " + detail;
    }
    case Kind::Deserialize: {
      const std::string detail = field_ ? fmt::format("field {}: {}", *field_, text_) : text_;
      if (!position_) return "CSV deserialize error: " + detail;
      return "CSV deserialize error: " + position_prefix(*position_) + ": " + detail;
    }
    case Kind::Oversized:
      return fmt::format("CSV error: {}: record exceeds {} {}", position_prefix(*position_), first_, text_);
  }
  fault("unknown CSV error kind");
}

std::unique_ptr<CsvByteSource> memory_csv_source(std::string_view bytes) {
  return std::make_unique<MemoryByteSource>(bytes);
}

std::expected<std::unique_ptr<CsvByteSource>, std::error_code> open_csv_file_source(const Location& path) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  return csv_file_source(std::move(*file));
}

std::unique_ptr<CsvByteSource> csv_file_source(InputFile file) { return std::make_unique<FileByteSource>(file.release()); }

std::vector<std::string> CsvRecord::to_strings() const {
  std::vector<std::string> fields;
  fields.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) fields.emplace_back((*this)[i]);
  return fields;
}

CsvReader::CsvReader(std::unique_ptr<CsvByteSource> source, CsvOptions options)
    : source_(std::move(source)), options_(options) {
  for (StopBytes* stops : {&plain_stops_, &quoted_stops_}) {
    (*stops)[static_cast<unsigned char>('\r')] = true;
    (*stops)[static_cast<unsigned char>('\n')] = true;
  }
  plain_stops_[static_cast<unsigned char>(options_.delimiter)] = true;
  quoted_stops_[static_cast<unsigned char>(options_.quote)] = true;
  const auto is_line_end = [](char byte) { return byte == '\r' || byte == '\n'; };
  unquoted_records_in_one_pass_ =
      !is_line_end(options_.delimiter) && !is_line_end(options_.quote) && options_.delimiter != options_.quote;
}

CsvReader CsvReader::continuing(std::string_view text, CsvOptions options, const CsvRecord& header) {
  CsvReader reader(memory_csv_source(text), options);
  reader.header_ = header;
  reader.header_read_ = true;
  reader.at_start_ = false;
  reader.records_ = 1;
  return reader;
}

CsvReader csv_reader_over(std::string_view text, CsvOptions options) {
  return CsvReader(memory_csv_source(text), options);
}

// Makes the window hold at least one byte; false at the end of the input, or after a failure of the
// source, which is kept for parse_record to report.
bool CsvReader::fill() { return !window_.empty() || refill(); }

// The byte-order mark is looked for once, over as many chunks as its three bytes span.
bool CsvReader::refill() {
  while (window_.empty()) {
    if (source_done_) return false;
    auto chunk = source_->next_chunk();
    if (!chunk) {
      source_done_ = true;
      source_failure_ = CsvError::io(std::move(chunk).error());
      return false;
    }
    if (chunk->empty()) source_done_ = true;
    window_ = *chunk;
    if (at_start_ && window_.size() < kByteOrderMark.size() && !source_done_) {
      start_bytes_.append(window_);
      window_ = {};
      continue;
    }
    if (at_start_) {
      if (!start_bytes_.empty()) {
        start_bytes_.append(window_);
        window_ = start_bytes_;
      }
      at_start_ = false;
      if (window_.starts_with(kByteOrderMark)) consume(kByteOrderMark.size());
    }
  }
  return true;
}

void CsvReader::consume(std::size_t count) {
  window_.remove_prefix(count);
  byte_ += count;
  if (count > 0) cr_pending_ = false;
}

void CsvReader::consume_byte(char byte) {
  window_.remove_prefix(1);
  ++byte_;
  if (byte == '\r') {
    ++line_;
    cr_pending_ = true;
  } else if (byte == '\n') {
    if (!cr_pending_) ++line_;
    cr_pending_ = false;
  } else {
    cr_pending_ = false;
  }
}

// Gives true when a record starts at the window's first byte, false at the end of the input.
bool CsvReader::skip_blank_and_comment_lines() {
  for (;;) {
    if (!fill()) return false;
    const char first = window_.front();
    if (first == '\r' || first == '\n') {
      consume_byte(first);
      continue;
    }
    if (!options_.comment || first != *options_.comment) return true;
    for (;;) {
      if (!fill()) return false;
      const std::size_t end = window_.find_first_of("\r\n");
      if (end == std::string_view::npos) {
        consume(window_.size());
        continue;
      }
      consume(end);
      consume_byte(window_.front());
      break;
    }
  }
}

// Appends bytes up to the first stop byte, which it consumes and gives; nothing at the end of input.
std::optional<char> CsvReader::append_until(CsvRecord& record, const StopBytes& stops) {
  for (;;) {
    if (!fill()) return std::nullopt;
    std::size_t stop = 0;
    while (stop < window_.size() && !stops[static_cast<unsigned char>(window_[stop])]) ++stop;
    const std::size_t held = record.bytes_.size();
    if (held > options_.max_record_bytes || stop > options_.max_record_bytes - held) {
      refuse_oversized(record, false);
      return std::nullopt;
    }
    if (stop == window_.size()) {
      record.bytes_.append(window_);
      consume(window_.size());
      continue;
    }
    record.bytes_.append(window_.substr(0, stop));
    consume(stop);
    const char byte = window_.front();
    consume_byte(byte);
    return byte;
  }
}

// After the opening quote: the text up to the closing quote, a doubled quote standing for one.
void CsvReader::read_quoted_field(CsvRecord& record) {
  for (;;) {
    const std::optional<char> stop = append_until(record, quoted_stops_);
    if (!stop) return;
    if (*stop != options_.quote) {
      record.bytes_.push_back(*stop);
      continue;
    }
    if (!fill() || window_.front() != options_.quote) return;
    record.bytes_.push_back(options_.quote);
    consume_byte(options_.quote);
  }
}

// Unquoted text up to the delimiter (true: another field follows) or the record's end (false).
bool CsvReader::read_plain_field(CsvRecord& record) {
  return append_until(record, plain_stops_) == options_.delimiter;
}

// A record that lies whole in the window, ends at a line end and has no field opening with a quote
// (the common case) is read in one pass over its bytes and copied at once, with the same positions as
// the general steps give. Any other record gives false with nothing consumed and no field kept.
bool CsvReader::parse_unquoted_record_in_window(CsvRecord& record) {
  const char* const begin = window_.data();
  const std::size_t size = window_.size();
  const auto give_up = [&] {
    record.fields_.clear();
    return false;
  };
  if (begin[0] == options_.quote) return give_up();
  std::size_t field_begin = 0;
  bool ascii = true;
  for (std::size_t at = 0;; at += kStopGroupBytes) {
    // A record near the bounds is left to the general steps, which refuse it.
    if (at >= size || at + kStopGroupBytes > options_.max_record_bytes) return give_up();
    const StopGroup group = plain_stops_in(begin + at, std::min(kStopGroupBytes, size - at));
    ascii = ascii && group.high_bits == 0;
    for (std::uint32_t stops = group.stops; stops != 0; stops &= stops - 1) {
      const std::size_t stop = at + static_cast<std::size_t>(std::countr_zero(stops));
      if (record.fields_.size() == options_.max_record_fields) return give_up();
      record.fields_.push_back({field_begin, stop});
      if (begin[stop] != options_.delimiter) {
        record.bytes_.resize_and_overwrite(stop, [&](char* bytes, std::size_t) {
          std::memcpy(bytes, begin, stop);
          return stop;
        });
        // The bytes looked at cover the record and may run past it: ASCII there holds for the record.
        record.known_ascii_ = ascii;
        consume(stop);
        consume_byte(window_.front());
        return true;
      }
      field_begin = stop + 1;
      if (field_begin == size || begin[field_begin] == options_.quote) return give_up();
    }
  }
}

// The stops (delimiter, CR, LF) among the first `count` bytes, at most kStopGroupBytes, as bit i set
// when bytes[i] is one, and the bytes' high bits the same way.
CsvReader::StopGroup CsvReader::plain_stops_in(const char* bytes, std::size_t count) const {
#if defined(__SSE2__)
  if (count == kStopGroupBytes) {
    const __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(group, _mm_set1_epi8(options_.delimiter)),
                                                    _mm_cmpeq_epi8(group, _mm_set1_epi8('\r'))),
                                       _mm_cmpeq_epi8(group, _mm_set1_epi8('\n')));
    return StopGroup{static_cast<std::uint32_t>(_mm_movemask_epi8(stops)),
                     static_cast<std::uint32_t>(_mm_movemask_epi8(group))};
  }
#endif
  StopGroup group{0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (plain_stops_[byte]) group.stops |= std::uint32_t{1} << i;
    if (byte >= 0x80) group.high_bits |= std::uint32_t{1} << i;
  }
  return group;
}

// The parsing steps treat a failed source as the end of the input; the failure is reported here, in
// place of the record it interrupted.
std::expected<bool, CsvError> CsvReader::parse_record(CsvRecord& record) {
  record.clear();
  const bool found = skip_blank_and_comment_lines();
  record.position_ = CsvPosition{byte_, line_, records_};
  if (found) {
    ++records_;
    const bool done = unquoted_records_in_one_pass_ && parse_unquoted_record_in_window(record);
    // A quote opens a quoted field only as the field's first byte; what follows the closing quote up
    // to the delimiter is kept as plain text.
    for (bool more = !done; more;) {
      const std::size_t field_begin = record.bytes_.size();
      if (fill() && window_.front() == options_.quote) {
        consume_byte(options_.quote);
        read_quoted_field(record);
      }
      more = read_plain_field(record);
      record.fields_.push_back({field_begin, record.bytes_.size()});
      if (record.fields_.size() > options_.max_record_fields) {
        refuse_oversized(record, true);
        more = false;
      }
    }
  }
  if (source_failure_) return std::unexpected(*std::exchange(source_failure_, std::nullopt));
  return found;
}

// The record's failure takes the place of a failure of the source: nothing more is read.
void CsvReader::refuse_oversized(const CsvRecord& record, bool fields) {
  if (source_failure_) return;
  const std::size_t limit = fields ? options_.max_record_fields : options_.max_record_bytes;
  source_failure_ = CsvError::oversized(record.position(), limit, fields);
  source_done_ = true;
  window_ = {};
}

std::expected<void, CsvError> CsvReader::check_record(const CsvRecord& record) const {
  if (&record != &header_ && record.size() != header_.size()) {
    return std::unexpected(CsvError::unequal_lengths(record.position(), header_.size(), record.size()));
  }
  if (record.known_ascii_ || is_ascii(record.bytes_)) return {};
  for (std::size_t i = 0; i < record.size(); ++i) {
    const std::string_view field = record[i];
    const std::size_t valid = valid_utf8_prefix_length(field);
    if (valid != field.size()) return std::unexpected(CsvError::utf8(record.position(), i, valid));
  }
  return {};
}

std::expected<void, CsvError> CsvReader::read_header() {
  if (header_read_) return {};
  header_read_ = true;
  TARVIX_TRY(parse_record(header_));
  return check_record(header_);
}

std::expected<bool, CsvError> CsvReader::read_record(CsvRecord& record) {
  if (!header_read_) TARVIX_TRY(read_header());
  if (!TARVIX_TRY(parse_record(record))) return false;
  TARVIX_TRY(check_record(record));
  return true;
}

namespace {

// One pass over the bytes: a set of stop bytes given to find_first_of is searched once per byte.
bool needs_quotes(std::string_view field, char delimiter) {
  for (const char byte : field) {
    if (byte == delimiter || byte == '"' || byte == '\r' || byte == '\n') return true;
  }
  return false;
}

}  // namespace

void append_csv_record(std::string& out, const std::vector<std::string_view>& fields, char delimiter) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    total += field.size();
    if (i > 0) out.push_back(delimiter);
    if (!needs_quotes(field, delimiter)) {
      out.append(field);
      continue;
    }
    out.push_back('"');
    for (const char byte : field) {
      if (byte == '"') out.push_back('"');
      out.push_back(byte);
    }
    out.push_back('"');
  }
  if (total == 0 && fields.size() <= 1) out.append("\"\"");
  out.push_back('\n');
}

std::expected<void, CsvError> CsvWriter::write_record(const std::vector<std::string_view>& fields) {
  append_csv_record(buffer_, fields, delimiter_);
  if (buffer_.size() >= kBufferBytes) return flush();
  return {};
}

std::expected<void, CsvError> CsvWriter::write_record(const std::vector<std::string>& fields) {
  return write_record(std::vector<std::string_view>(fields.begin(), fields.end()));
}

std::expected<void, CsvError> CsvWriter::flush() {
  if (buffer_.empty()) return {};
  auto written = sink_.write(buffer_);
  buffer_.clear();
  if (!written) return std::unexpected(CsvError::io(std::move(written).error()));
  return {};
}

}  // namespace tarvix::platform
