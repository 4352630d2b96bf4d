/*
 * Checks the CSV reader, its error messages and the writer. Texts reach the reader through small
 * in-memory sources, and helpers collect the records with their positions or the failure message,
 * so a case can be compared as a whole. Many cases run with different chunk sizes, because the
 * result must not depend on how the source cuts the text. The writer tests look at the exact
 * bytes, then read them back through the reader, and use a sink that can be told to fail.
 */
#include "platform/csv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvix::platform {
namespace csv_test {
namespace {

// Hands out the text a few bytes at a time, so that every token may straddle a chunk boundary.
class ChunkedSource final : public CsvByteSource {
 public:
  ChunkedSource(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  // Once the text is used up, count is 0 and the empty piece tells the reader that the input has
  // ended; a chunk size of 0 would therefore look like an empty text. The views point into text_,
  // so they last as long as the source does.
  std::expected<std::string_view, std::string> next_chunk() override {
    const std::size_t count = std::min(chunk_, text_.size() - at_);
    const std::string_view piece = std::string_view(text_).substr(at_, count);
    at_ += count;
    return piece;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

// Breaks off in the middle of a record: the header and the start of the next record arrive, then
// each further call fails.
class FailingSource final : public CsvByteSource {
 public:
  std::expected<std::string_view, std::string> next_chunk() override {
    if (calls_++ == 0) return std::string_view("a,b\nc,");
    return std::unexpected(std::string("Input/output error"));
  }

 private:
  int calls_ = 0;
};

struct ReadRecord {
  std::vector<std::string> fields;
  CsvPosition position;
  friend bool operator==(const ReadRecord&, const ReadRecord&) = default;
};

// Found by GoogleTest through argument-dependent lookup, so that a failed comparison prints fields
// and positions instead of raw bytes.
void PrintTo(const ReadRecord& record, std::ostream* out) {
  *out << "{";
  for (const auto& field : record.fields) *out << "[" << field << "]";
  *out << " byte " << record.position.byte << " line " << record.position.line << " record "
       << record.position.record << "}";
}

// The header followed by every data record, or the first failure's message.
std::expected<std::vector<ReadRecord>, std::string> read_all(CsvReader reader) {
  std::vector<ReadRecord> records;
  if (auto header = reader.read_header(); !header) return std::unexpected(header.error().message());
  records.push_back({reader.header().to_strings(), reader.header().position()});
  CsvRecord record;
  for (;;) {
    auto more = reader.read_record(record);
    if (!more) return std::unexpected(more.error().message());
    if (!*more) return records;
    // to_strings copies the fields out, since the same CsvRecord is filled again by the next read.
    records.push_back({record.to_strings(), record.position()});
  }
}

std::expected<std::vector<ReadRecord>, std::string> read_text(const std::string& text, CsvOptions options,
                                                              std::size_t chunk) {
  return read_all(CsvReader(std::make_unique<ChunkedSource>(text, chunk), options));
}

const CsvOptions kComma{};
const CsvOptions kTab{.delimiter = '\t'};
const CsvOptions kTabWithComments{.delimiter = '\t', .comment = '#'};

TEST(CsvReader, SplitsRecordsAndKnowsWhereEachBegins) {
  const struct {
    const char* name;
    std::string text;
    CsvOptions options;
    // Each position is written as byte, line, record. Bytes and records count from 0, lines from
    // 1, and the header is record 0.
    std::vector<ReadRecord> records;
  } cases[] = {
      {"LF", "a,b\nc,d\n", kComma, {{{"a", "b"}, {0, 1, 0}}, {{"c", "d"}, {4, 2, 1}}}},
      {"CR LF", "a,b\r\nc,d\r\ne,f", kComma,
       {{{"a", "b"}, {0, 1, 0}}, {{"c", "d"}, {5, 2, 1}}, {{"e", "f"}, {10, 3, 2}}}},
      {"lone CR", "a,b\rc,d\r", kComma, {{{"a", "b"}, {0, 1, 0}}, {{"c", "d"}, {4, 2, 1}}}},
      {"blank lines count as lines only", "a,b\n\n\r\n\rc,d\n\n", kComma,
       {{{"a", "b"}, {0, 1, 0}}, {{"c", "d"}, {8, 5, 1}}}},
      {"byte-order mark skipped but counted", "\xEF\xBB\xBF" "a,b\nc,d", kComma,
       {{{"a", "b"}, {3, 1, 0}}, {{"c", "d"}, {7, 2, 1}}}},
      {"a mark later on is text", "a\n\xEF\xBB\xBF" "b\n", kComma,
       {{{"a"}, {0, 1, 0}}, {{"\xEF\xBB\xBF" "b"}, {2, 2, 1}}}},
      {"quoted delimiter and doubled quote", "x,y\n\"a,b\",\"say \"\"hi\"\"\"\n", kComma,
       {{{"x", "y"}, {0, 1, 0}}, {{"a,b", "say \"hi\""}, {4, 2, 1}}}},
      {"quoted line ends are text and still count as lines", "x,y\n\"l1\r\nl2\rl3\",z\nq,r\n", kComma,
       {{{"x", "y"}, {0, 1, 0}}, {{"l1\r\nl2\rl3", "z"}, {4, 2, 1}}, {{"q", "r"}, {18, 5, 2}}}},
      {"empty quoted field is a record, not a blank line", "x\n\"\"\n", kComma,
       {{{"x"}, {0, 1, 0}}, {{""}, {2, 2, 1}}}},
      {"nothing is trimmed; empty fields kept", " a ,\n\t, \n", kComma,
       {{{" a ", ""}, {0, 1, 0}}, {{"\t", " "}, {5, 2, 1}}}},
      {"a quote inside a plain field is text", "x\na\"b\"\n", kComma, {{{"x"}, {0, 1, 0}}, {{"a\"b\""}, {2, 2, 1}}}},
      {"text after a closing quote joins the field", "x,y\n\"ab\"cd,e\n", kComma,
       {{{"x", "y"}, {0, 1, 0}}, {{"abcd", "e"}, {4, 2, 1}}}},
      {"without a comment byte # starts a record", "path,c\n#p1.tsv,C\n", kComma,
       {{{"path", "c"}, {0, 1, 0}}, {{"#p1.tsv", "C"}, {7, 2, 1}}}},
      {"comment lines before and between records", "# made by hand\nrow\tcol\n#\t\"x\n1\t2 # not a comment\n",
       kTabWithComments,
       {{{"row", "col"}, {15, 2, 0}}, {{"1", "2 # not a comment"}, {28, 4, 1}}}},
      {"comment right after the mark, ended by CR LF", "\xEF\xBB\xBF#c\r\nrow\tcol\r\n", kTabWithComments,
       {{{"row", "col"}, {7, 2, 0}}}},
      {"tab delimiter leaves commas alone", "a,b\tc\n", kTab, {{{"a,b", "c"}, {0, 1, 0}}}},
      {"empty input has an empty header", "", kComma, {{{}, {0, 1, 0}}}},
      {"only blank lines", "\n\r\n", kComma, {{{}, {3, 3, 0}}}},
  };
  for (const auto& c : cases) {
    // One and two bytes split CR LF, doubled quotes and the three-byte mark at different places;
    // size + 1 delivers the text in one piece and stays above zero for the empty text.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, c.text.size() + 1}) {
      const auto records = read_text(c.text, c.options, chunk);
      ASSERT_TRUE(records) << c.name << ": " << records.error();
      EXPECT_EQ(*records, c.records) << c.name << " (chunk " << chunk << ")";
    }
  }
}

// The byte in a message is where the record begins, not where the bad byte lies; the latter is
// given as an index within its field. In "ok,x\xFFy" the record starts at byte 4 and the bad byte
// has index 1 in field 1. A record with both a wrong length and invalid text is refused for its
// length.
TEST(CsvReader, RefusesRecordsWithTheirPositions) {
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"fewer fields than the header",
       "path,condition,detail,source_plate,batch,replicate\np1,C,,S,B,R\np2,C,S,B,R\n",
       "CSV error: record 2 (line: 3, byte: 63): found record with 5 fields, but the previous record has 6 fields"},
      {"more fields, after blank lines", "a,b\r\n\r\nc,d,e\r\n",
       "CSV error: record 1 (line: 3, byte: 7): found record with 3 fields, but the previous record has 2 fields"},
      {"invalid UTF-8 in a data field", "a,b\nok,x\xFFy\n",
       "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 near byte "
       "index 1"},
      {"invalid UTF-8 in the header", "\xEF\xBB\xBF" "a,\xC3\n",
       "CSV parse error: record 0 (line 1, field: 1, byte: 3): invalid utf-8: invalid UTF-8 in field 1 near byte "
       "index 0"},
      {"the length is judged before the text", "a,b\nc,d,\xFF\n",
       "CSV error: record 1 (line: 2, byte: 4): found record with 3 fields, but the previous record has 2 fields"},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, c.text.size() + 1}) {
      const auto records = read_text(c.text, kComma, chunk);
      ASSERT_FALSE(records) << c.name;
      EXPECT_EQ(records.error(), c.message) << c.name << " (chunk " << chunk << ")";
    }
  }
}

TEST(CsvReader, GoesOnAfterARefusedRecordButNotAfterAFailedSource) {
  // read_header is not called here, yet the first line still serves as the header: the refused "c"
  // is record 1 at byte 4.
  CsvReader reader = csv_reader_over("a,b\nc\nd,e\n", kComma);
  CsvRecord record;
  const auto refused = reader.read_record(record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CsvError::Kind::UnequalLengths);
  EXPECT_EQ(refused.error().position(), (CsvPosition{4, 2, 1}));
  ASSERT_TRUE(reader.read_record(record).value());
  EXPECT_EQ(record.to_strings(), (std::vector<std::string>{"d", "e"}));
  // The refused record keeps its number, so the next one is 2 and not 1.
  EXPECT_EQ(record.position().record, 2u);
  EXPECT_FALSE(reader.read_record(record).value());

  CsvReader failing(std::make_unique<FailingSource>(), kComma);
  const auto failed = failing.read_record(record);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Input/output error");
  // After a source failure the reader reports the end instead of the same error again, so a loop
  // that carries on after errors still finishes.
  EXPECT_FALSE(failing.read_record(record).value());
}

// A record past the bounds ends the reading with its position, whether it arrives in one piece (read
// in one pass) or a byte at a time, in plain or quoted fields, as the header or later.
TEST(CsvReader, RefusesARecordPastTheBoundsAndStops) {
  // Bounds this small put the limit within a few characters. The byte bound counts field content
  // without delimiters or enclosing quotes: 12345678 followed by two empty fields is exactly 8 and
  // passes, and a 9 in the last field makes it 9. A doubled quote counts once, so 12""34""56""78
  // is 11 bytes.
  const CsvOptions small{.max_record_fields = 3, .max_record_bytes = 8};
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"a,b,c\n1,2,3\n", ""},
      {"a,b,c,d\n1,2,3,4\n", "CSV error: record 0 (line: 1, byte: 0): record exceeds 3 fields"},
      {"a,b,c\n1,2,3\n,,,\nx,y,z\n", "CSV error: record 2 (line: 3, byte: 12): record exceeds 3 fields"},
      {"a,b,c\n12345678,,\n", ""},
      {"a,b,c\n12345678,,9\n", "CSV error: record 1 (line: 2, byte: 6): record exceeds 8 bytes"},
      {"a,b,c\n123456789\n", "CSV error: record 1 (line: 2, byte: 6): record exceeds 8 bytes"},
      {"a,b,c\n\"1234\n\n\n\n\n\",x,y\n", "CSV error: record 1 (line: 2, byte: 6): record exceeds 8 bytes"},
      {"a,b,c\n\"12\"\"34\"\"56\"\"78\",x,y\n", "CSV error: record 1 (line: 2, byte: 6): record exceeds 8 bytes"},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, c.text.size()}) {
      const auto records = read_text(c.text, small, chunk);
      // An empty expected message means that the text must be read without error.
      EXPECT_EQ(records ? std::string() : records.error(), c.message) << c.text << " by " << chunk;
    }
  }
  // The second line breaks both the field bound and the header's length of one; the bound is what
  // gets reported. Unlike a wrong length, it ends the reading, so "b" is never delivered.
  CsvReader reader = csv_reader_over("a\n1,2,3,4\nb\n", small);
  CsvRecord record;
  const auto refused = reader.read_record(record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CsvError::Kind::Oversized);
  EXPECT_FALSE(reader.read_record(record).value());
}

// A line of a million delimiters once cost a gigabyte before any check; the default bound refuses it.
TEST(CsvReader, TheDefaultBoundsLeaveRoomForAnyRealTable) {
  // n commas separate n + 1 fields, so this line holds exactly the permitted number and one more
  // comma goes past it.
  const std::string widest(kMaxCsvRecordFields - 1, ',');
  EXPECT_TRUE(read_text(widest + "\n", kComma, widest.size() + 1));
  EXPECT_EQ(read_text(widest + ",\n", kComma, widest.size() + 2).error(),
            "CSV error: record 0 (line: 1, byte: 0): record exceeds 1048576 fields");
  // The text comes in pieces of 1 MiB, so this record crosses many chunk borders before it passes
  // the 64 MiB bound.
  EXPECT_EQ(read_text("x\n" + std::string(kMaxCsvRecordBytes + 1, 'x') + "\n", kComma, 1 << 20).error(),
            "CSV error: record 1 (line: 2, byte: 2): record exceeds 67108864 bytes");
}

// Every record and every refusal in order, reading on after refused records.
std::vector<std::string> read_everything(const std::string& text, CsvOptions options, std::size_t chunk) {
  CsvReader reader(std::make_unique<ChunkedSource>(text, chunk), options);
  std::vector<std::string> seen;
  const auto show = [&](const CsvRecord& record) {
    std::string line = std::to_string(record.position().byte) + "/" + std::to_string(record.position().line) + "/" +
                       std::to_string(record.position().record) + ":";
    for (const auto& field : record.to_strings()) line += "[" + field + "]";
    seen.push_back(line);
  };
  if (auto header = reader.read_header(); !header) seen.push_back(header.error().message());
  // Shown even when the header was refused, so that both ways of reading must also leave the same
  // header behind.
  show(reader.header());
  CsvRecord record;
  // The longest text is 39 pieces of up to 20 bytes, 780 bytes in all, so 1000 rounds are enough
  // for a reader that moves on by at least a byte each time. The limit keeps one that never
  // reports the end from hanging the test.
  for (int guard = 0; guard < 1000; ++guard) {
    const auto more = reader.read_record(record);
    if (more && !*more) break;
    if (more) {
      show(record);
    } else {
      seen.push_back(more.error().message());
    }
  }
  return seen;
}

// Records that lie whole in what the source handed over are read in one pass; a source that hands
// over one byte at a time takes the general steps. Both must see the same records, positions and
// refusals, whatever mix of quotes, line ends, comments and non-UTF-8 bytes the text holds.
TEST(CsvReader, OnePassAndByteByByteReadingsAgree) {
  const std::string pieces[] = {"a", "bc", "0123456789abcdefghij", "\xC3\xA9", "\xFF", ",", "\t", ";",
                                "\"", "'", "\r", "\n", "\r\n", "#", " ", "\xEF\xBB\xBF"};
  // The pieces hold the delimiters and quotes of all three settings, so a byte that is special
  // under one is plain text under another.
  const CsvOptions options[] = {kComma, kTabWithComments, CsvOptions{.delimiter = ';', .quote = '\''}};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  const auto next = [&](std::uint32_t bound) {
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The low bits of such a
    // sequence repeat after few steps, hence the shift by 8 before the remainder is taken.
    state = state * 1664525U + 1013904223U;
    return (state >> 8) % bound;
  };
  for (int round = 0; round < 600; ++round) {
    std::string text;
    const std::uint32_t length = next(40);
    for (std::uint32_t i = 0; i < length; ++i) text += pieces[next(std::size(pieces))];
    const CsvOptions& chosen = options[round % std::size(options)];
    // size + 1 hands over everything at once, even for an empty text, where a chunk of size 0
    // would be wrong.
    EXPECT_EQ(read_everything(text, chosen, text.size() + 1), read_everything(text, chosen, 1))
        << "text: " << ::testing::PrintToString(text);
  }
}

TEST(CsvReader, HonoursAnotherQuoteByte) {
  const auto records = read_text("a;b\n'x;y';'it''s'\n", CsvOptions{.delimiter = ';', .quote = '\''}, 1);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->back().fields, (std::vector<std::string>{"x;y", "it's"}));
}

TEST(CsvReader, ReadsAFileAndReportsOneThatCannotBeOpened) {
  const std::string path = ::testing::TempDir() + "csv_reader_test.tsv";
  {
    // Binary mode keeps each line end a single byte on every platform, which the expected offset
    // 11 of the second line depends on.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("row\tcolumn\n1\t2\n", file);
    std::fclose(file);
  }
  auto source = open_csv_file_source(Location::outside(path));
  ASSERT_TRUE(source);
  const auto records = read_all(CsvReader(std::move(*source), kTab));
  ASSERT_TRUE(records);
  EXPECT_EQ(records->back(), (ReadRecord{{"1", "2"}, {11, 2, 1}}));
  std::remove(path.c_str());

  // The file has just been removed, so the same path now serves as the one that does not exist.
  const auto missing = open_csv_file_source(Location::outside(path));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Without a position the whole "record ..." part is left out, and a deserialize error names its
// field only when given one. unequal_lengths takes the expected length first: 6, 5 reads as 5
// found against 6 before.
TEST(CsvError, WordsEveryKindWithAndWithoutAPosition) {
  const CsvPosition at{40, 3, 2};
  const struct {
    CsvError error;
    const char* message;
  } cases[] = {
      {CsvError::io("No such file or directory"), "No such file or directory"},
      {CsvError::utf8(std::nullopt, 2, 5),
       "CSV parse error: field 2: invalid utf-8: invalid UTF-8 in field 2 near byte index 5"},
      {CsvError::unequal_lengths(std::nullopt, 6, 5),
       "CSV error: found record with 5 fields, but the previous record has 6 fields"},
      {CsvError::unequal_lengths(at, 6, 5),
       "CSV error: record 2 (line: 3, byte: 40): found record with 5 fields, but the previous record has 6 fields"},
      {CsvError::deserialize(at, std::nullopt, "missing field `condition`"),
       "CSV deserialize error: record 2 (line: 3, byte: 40): missing field `condition`"},
      {CsvError::deserialize(at, 3, "invalid float literal"),
       "CSV deserialize error: record 2 (line: 3, byte: 40): field 3: invalid float literal"},
      {CsvError::deserialize(std::nullopt, std::nullopt, "duplicate field `row`"),
       "CSV deserialize error: duplicate field `row`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

class StringSink final : public CsvByteSink {
 public:
  // Appending copies the bytes, so the text stays valid whatever the writer does with its buffer
  // afterwards. A failing call stores nothing and is not counted in writes.
  std::expected<void, std::string> write(std::string_view bytes) override {
    if (fail) return std::unexpected(std::string("No space left on device"));
    text.append(bytes);
    ++writes;
    return {};
  }
  std::string text;
  int writes = 0;
  bool fail = false;
};

// Quotes appear for the delimiter in use, a quote or a line end: with a tab delimiter "a,b" stays
// plain and "c\td" is quoted. A lone empty field is written as "" because the reader would skip a
// blank line, and a record without fields gets the same form. A leading # is not quoted, so such a
// record is lost to a reader that has '#' set as its comment byte.
TEST(CsvWriter, QuotesOnlyWhereAFieldNeedsIt) {
  const struct {
    std::vector<std::string_view> fields;
    char delimiter;
    const char* line;
  } cases[] = {
      {{"a", "b c", "-0.5"}, ',', "a,b c,-0.5\n"},
      {{"a,b", "say \"hi\""}, ',', "\"a,b\",\"say \"\"hi\"\"\"\n"},
      {{"l1\nl2", "cr\r", "#x"}, ',', "\"l1\nl2\",\"cr\r\",#x\n"},
      {{"a,b", "c\td"}, '\t', "a,b\t\"c\td\"\n"},
      {{"", "x", ""}, ',', ",x,\n"},
      {{"", ""}, ',', ",\n"},
      {{""}, ',', "\"\"\n"},
      {{}, '\t', "\"\"\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_csv_record(out, c.fields, c.delimiter);
    EXPECT_EQ(out, c.line);
  }
}

TEST(CsvWriter, WhatItWritesReadsBackUnchanged) {
  // All rows have three fields, since the reader refuses a record whose length differs from the
  // header's. The first row comes back as the header, which read_all keeps as element 0.
  const std::vector<std::vector<std::string>> rows = {
      {"condition", "detail", "value"},
      {"Amp", "", "1"},
      {"a,b", "say \"hi\"", "x\r\ny"},
      {"\"", "\t", "\r"},
      {"", "", ""},
  };
  for (const char delimiter : {',', '\t'}) {
    StringSink sink;
    CsvWriter writer(sink, delimiter);
    for (const auto& row : rows) ASSERT_TRUE(writer.write_record(row));
    // Records may still sit in the writer's buffer, so the sink's text is complete only after this
    // flush.
    ASSERT_TRUE(writer.flush());
    const auto records = read_all(csv_reader_over(sink.text, CsvOptions{.delimiter = delimiter}));
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ((*records)[i].fields, rows[i]) << i;
  }
}

TEST(CsvWriter, BuffersAndPassesOnTheSinkFailure) {
  StringSink sink;
  CsvWriter writer(sink, ',');
  const std::string cell(1000, 'x');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer.write_record(std::vector<std::string>{cell}));
  // Twenty records reach the sink in at most three writes, which shows that they are gathered
  // first. Each has 1000 characters and a line end, hence 20 times 1001 bytes after the flush.
  EXPECT_LT(sink.writes, 4);
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(sink.text.size(), 20u * 1001u);

  sink.fail = true;
  // This succeeds although the sink already refuses, because the short record is only buffered;
  // the failure comes out at the flush.
  ASSERT_TRUE(writer.write_record(std::vector<std::string>{"a"}));
  const auto failed = writer.flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "No space left on device");
}

}  // namespace
}  // namespace csv_test
}  // namespace tarvix::platform
