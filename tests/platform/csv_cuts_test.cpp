/*
 * Checks that the places where a CSV text is cut for parallel reading are exactly places where the
 * reader begins a record. The expected cuts are worked out from a plain sequential read of the
 * same text and compared with the computed ones for many stretch lengths, with one thread and with
 * eight. A last test reads on from the middle of a text, using a header read elsewhere.
 */
#include "platform/csv_cuts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/workers.hpp"

namespace tarvix::platform {
namespace csv_cuts_test {
namespace {

// Where the reader itself begins each record, the header included, going on past records it refuses.
std::vector<std::size_t> record_starts(const std::string& text, const CsvOptions& options) {
  CsvReader reader = csv_reader_over(text, options);
  std::vector<std::size_t> starts;
  // A refused header still has a starting place, taken from the error. A header without fields
  // adds no start.
  if (const auto header = reader.read_header(); !header) {
    starts.push_back(header.error().position()->byte);
  } else if (reader.header().size() > 0) {
    starts.push_back(reader.header().position().byte);
  }
  CsvRecord record;
  for (;;) {
    const auto more = reader.read_record(record);
    if (!more) {
      // An error without a position, or an oversized record, ends the walk. After other errors the
      // refused record's start is kept and reading goes on behind it.
      if (!more.error().position() || more.error().kind() == CsvError::Kind::Oversized) break;
      starts.push_back(more.error().position()->byte);
      continue;
    }
    if (!*more) break;
    starts.push_back(record.position().byte);
  }
  return starts;
}

// For every multiple of `stretch` past the first, the first record start before the next multiple.
std::vector<std::size_t> expected_cuts(const std::vector<std::size_t>& starts, std::size_t size, std::size_t stretch) {
  std::vector<std::size_t> cuts;
  if (size <= stretch) return cuts;
  // The first stretch never gives a cut, because reading starts at 0 anyway. With starts 0, 6, 12,
  // 18 in 24 bytes and a stretch of 10, bytes 10 to 19 give 12, 18 is passed over, and the last
  // range gives nothing.
  for (std::size_t begin = stretch; begin < size; begin += stretch) {
    for (const std::size_t start : starts) {
      if (start >= begin && start < begin + stretch) {
        cuts.push_back(start);
        break;
      }
    }
  }
  return cuts;
}

std::vector<std::size_t> cuts_with(std::size_t threads, const std::string& text, const CsvOptions& options,
                                   std::size_t stretch) {
  auto pool = WorkerPool::create(threads);
  EXPECT_TRUE(pool);
  std::vector<std::size_t> cuts;
  // A single index means the job runs once, so `cuts` is written without a lock. The call is made
  // from inside the pool's job.
  pool->for_each_index(1, [&](std::size_t) { cuts = csv_record_cuts(text, options, stretch); });
  return cuts;
}

TEST(CsvRecordCuts, FallAtTheRecordsTheReaderBegins) {
  const struct {
    const char* name;
    std::string text;
    char delimiter;
  } cases[] = {
      {"plain", "a,b,c\n1,2,3\n4,5,6\n7,8,9\n", ','},
      {"quoted line ends and delimiters",
       "a,b,c\n\"x\ny\",\"1,\n2\",3\n\"\r\n\",\"\",\"\"\"\n,\"\"\"\n\"\n4,5,6\n", ','},
      {"quotes inside and after fields", "a,b\nx\"y,\"z\"w\"\nq\"\n,\"a\"\"\"b\"\n\"\n\"\"\"\",x\n1,2\n", ','},
      {"carriage returns and blank lines", "a,b\r\n\r\n1,2\r\r3,4\n\n\n\"5\r\",6\r\n7,8", ','},
      {"byte-order mark and quoted header", "\xEF\xBB\xBF\"a\n\",b\n1,2\n\"3\",\"4\n\"\n", ','},
      {"no final line end", "a,b\n1,2\n3,\"4\n5\"", ','},
      {"unclosed quote", "a,b\n1,2\n3,\"4\n5,6\n7,8\n", ','},
      {"tabs", "a\tb\n\"1\t\n\"\t2\n3\t\"\"\"4\"\n", '\t'},
      {"lines of other lengths", "a,b\n1\n2,3,4\n\"5,\n\"\n", ','},
  };
  for (const auto& c : cases) {
    const CsvOptions options{c.delimiter, '"', std::nullopt};
    const std::vector<std::size_t> starts = record_starts(c.text, options);
    // With only a header there would be no later record to cut at, and the comparisons would prove
    // little.
    ASSERT_GE(starts.size(), 2u) << c.name;
    // A stretch of 1 asks for a cut at every record start after the first, and the two largest
    // lengths allow none. Lengths between them put boundaries inside quoted fields and line ends.
    for (std::size_t stretch = 1; stretch <= c.text.size() + 1; ++stretch) {
      const std::vector<std::size_t> expected = expected_cuts(starts, c.text.size(), stretch);
      EXPECT_EQ(cuts_with(1, c.text, options, stretch), expected) << c.name << ", stretch " << stretch;
      EXPECT_EQ(cuts_with(8, c.text, options, stretch), expected) << c.name << ", stretch " << stretch;
    }
  }
}

TEST(CsvRecordCuts, NoneUnderOptionsTheyDoNotFollow) {
  const std::string text = "a,b\n#1,2\n3,4\n5,6\n";
  // This first call shows that the text does give cuts, so the empty results below come from the
  // options alone.
  EXPECT_FALSE(csv_record_cuts(text, CsvOptions{',', '"', std::nullopt}, 4).empty());
  EXPECT_TRUE(csv_record_cuts(text, CsvOptions{',', '"', '#'}, 4).empty());
  EXPECT_TRUE(csv_record_cuts(text, CsvOptions{',', ',', std::nullopt}, 4).empty());
  EXPECT_TRUE(csv_record_cuts(text, CsvOptions{'\n', '"', std::nullopt}, 4).empty());
}

TEST(CsvReaderContinuing, ReadsTheRecordsAfterACutAgainstTheHeader) {
  const CsvOptions options{',', '"', std::nullopt};
  // Read only for its header, whose two fields are the measure for the records below.
  CsvReader whole = csv_reader_over("a,b\n", options);
  ASSERT_TRUE(whole.read_header());
  // A record whose first bytes are a byte-order mark keeps them: only a text's very start has one.
  const std::string rest = "\xEF\xBB\xBFx,1\n\"y\n\",2\n3\n";
  CsvReader reader = CsvReader::continuing(rest, options, whole.header());
  CsvRecord record;
  ASSERT_EQ(reader.read_record(record), true);
  EXPECT_EQ(record.to_strings(), (std::vector<std::string>{"\xEF\xBB\xBFx", "1"}));
  ASSERT_EQ(reader.read_record(record), true);
  EXPECT_EQ(record.to_strings(), (std::vector<std::string>{"y\n", "2"}));
  // The record "3" has one field where the header has two. The refusal uses it up, so the next
  // read reports the end of the text.
  const auto short_record = reader.read_record(record);
  ASSERT_FALSE(short_record);
  EXPECT_EQ(short_record.error().kind(), CsvError::Kind::UnequalLengths);
  EXPECT_EQ(reader.read_record(record), false);
}

}  // namespace
}  // namespace csv_cuts_test
}  // namespace tarvix::platform
