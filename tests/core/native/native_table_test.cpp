/*
 * Pins down what the table writer puts on disk and what the opener accepts, by exact bytes, error
 * texts, progress events and the files left behind. A row struct reaches the writer through its
 * write_table_fields overload, which hands named values to a TableFieldSink, and write_rows passes
 * a whole vector of such rows on. Small tables are compared with hand-written hex or JSON. Large
 * ones are written on one thread, on eight threads and from a row source, and the results must
 * agree byte for byte. Failed or cancelled writes of new targets are checked by finding the
 * scratch directory empty.
 */
#include "core/native/native_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/small_files.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::core {
namespace native_table_test {
namespace {

using testing::hex;
using testing::RecordingSink;
using testing::ScratchDir;

// Lets expected hex be grouped by CBOR item, so "83 646e616d65" compares equal to the unbroken
// "83646e616d65".
std::string unspaced(std::string text) {
  std::erase(text, ' ');
  return text;
}

// A row type with the usual kinds of field; `score` is left out when absent.
struct SampleRow {
  std::string name;
  std::uint64_t count = 0;
  // An empty value drops the key from the map altogether, so rows of this type can have three or
  // four entries.
  std::optional<double> score;
  bool flag = false;
};

// The order of these calls is the order of the columns and of the keys in each map. Changing it
// changes the expected bytes and the pinned digests below.
void write_table_fields(TableFieldSink& sink, const SampleRow& row) {
  sink.text("name", row.name);
  sink.unsigned_integer("count", row.count);
  if (row.score) sink.floating("score", *row.score);
  sink.boolean("flag", row.flag);
}

// Rows after the first are written as indefinite-length maps.
struct OpenRow {
  std::int64_t delta = 0;
  // Unlike `score` above, an empty value here still produces its key, with a null beside it, so
  // each row has the same two keys.
  std::optional<double> value;
};

void write_table_fields(TableFieldSink& sink, const OpenRow& row) {
  sink.signed_integer("delta", row.delta);
  sink.optional_float("value", row.value);
}

struct PathRow {
  std::string path;
};

// This returns nothing even when the sink cannot store the path, so a path that is not valid UTF-8
// shows up only in the result of the whole write.
void write_table_fields(TableFieldSink& sink, const PathRow& row) { sink.path("path", row.path); }

}  // namespace
}  // namespace native_table_test

// A specialization has to stand in a namespace that encloses the template and come before the
// first use that would instantiate it. That is why the test namespaces are closed here and opened
// again below.
template <>
inline constexpr bool kIndefiniteLaterTableRows<native_table_test::OpenRow> = true;

namespace native_table_test {
namespace {

template <typename Row>
Result<void> write_rows(const std::string& target, const std::vector<Row>& rows, bool replace = false,
                        const AnalysisContext& context = {}) {
  // The span only borrows the rows. The extension of `target` picks the form: .tarvixt gives the
  // binary table and .json a JSON array.
  return write_table_records(platform::Location::outside(target), std::span<const Row>(rows), replace, context);
}

TEST(NativeTable, EmptyTableIsSeventeenBytes) {
  ScratchDir dir;
  const std::string target = (dir.path() / "empty.tarvixt").string();
  ASSERT_TRUE(write_rows(target, std::vector<SampleRow>{}));
  // Eight bytes of "TARVIXT" and 01, eight bytes of row count, then 80, the CBOR array of no
  // columns: 8 + 8 + 1 = 17. Without a first row there is nothing to take column names from.
  EXPECT_EQ(hex(dir.read("empty.tarvixt")), "54415256495854010000000000000000" "80");

  auto table = open_native_table(platform::Location::outside(target));
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_TRUE(table->columns.empty());
  EXPECT_EQ(table->declared_rows, 0u);
  EXPECT_EQ(table->rows_remaining, 0u);
}

TEST(NativeTable, ColumnsComeFromTheFirstRowAndTheCountIsPatchedIn) {
  ScratchDir dir;
  const std::string target = (dir.path() / "rows.tarvixt").string();
  // The first row leaves `score` out, so it is no column although the second row carries it.
  ASSERT_TRUE(write_rows(target, std::vector<SampleRow>{{"a", 1, std::nullopt, true}, {"b", 300, 2.5, false}}));
  // The count 2 is stored little-endian in eight bytes. 83 opens the array of three column names,
  // a3 the first row's map of three entries and a4 the second's of four. 300 becomes 19012c, and
  // 2.5 shrinks to the half-precision f94100 because nothing is lost by it.
  EXPECT_EQ(hex(dir.read("rows.tarvixt")),
            unspaced("5441525649585401 0200000000000000"
                     "83 646e616d65 65636f756e74 64666c6167"
                     "a3 646e616d65 6161 65636f756e74 01 64666c6167 f5"
                     "a4 646e616d65 6162 65636f756e74 19012c 6573636f7265 f94100 64666c6167 f4"));

  auto table = open_native_table(platform::Location::outside(target));
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->columns, (std::vector<std::string>{"name", "count", "flag"}));
  EXPECT_EQ(table->declared_rows, 2u);
  // The opener has already consumed the header and the column array, so the decoder starts at the
  // first row's map.
  platform::CborDecoder decoder(table->reader);
  for (int row = 0; row < 2; ++row) {
    auto value = platform::decode_cbor_value(decoder);
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(value->kind(), platform::CborValue::Kind::map);
  }
  // Reading zero bytes means the end of the file: the two maps are followed by nothing, not even a
  // closing marker.
  std::uint8_t extra = 0;
  EXPECT_EQ(table->reader.read_some(&extra, 1), std::size_t{0});
}

TEST(NativeTable, LaterRowsOfAnOpenRowTypeAreIndefiniteMaps) {
  ScratchDir dir;
  const std::string target = (dir.path() / "open.tarvixt").string();
  ASSERT_TRUE(write_rows(target, std::vector<OpenRow>{{-1, std::nullopt}, {2, std::nan("")}}));
  // The first row is a definite map (a2) and the second an indefinite one, opened by bf and closed
  // by ff. Here -1 is 20, the missing value is f6, and NaN is stored as the float f97e00, not as
  // null.
  EXPECT_EQ(hex(dir.read("open.tarvixt")),
            unspaced("5441525649585401 0200000000000000"
                     "82 6564656c7461 6576616c7565"
                     "a2 6564656c7461 20 6576616c7565 f6"
                     "bf 6564656c7461 02 6576616c7565 f97e00 ff"));
}

TEST(NativeTable, JsonTargetGetsOneCompactArray) {
  ScratchDir dir;
  RecordingSink sink;
  AnalysisContext context;
  context.sink = &sink;
  const std::string target = (dir.path() / "rows.json").string();
  ASSERT_TRUE(write_rows(target, std::vector<SampleRow>{{"a\"b", 1, std::nullopt, true}, {"c", 2, 2.0, false}},
                         false, context));
  EXPECT_EQ(dir.read("rows.json"),
            R"([{"name":"a\"b","count":1,"flag":true},{"name":"c","count":2,"score":2.0,"flag":false}])");
  // The JSON form reports a single write_cache step without row counts, where the binary form
  // reports write_table with a running total.
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started write_cache ?", "Finished write_cache ?"}));

  // JSON has no infinity, so it comes out as null, the same as an absent value. A whole number
  // keeps its float look: 2.0 above stays "2.0" and 1e16 becomes "1e+16".
  ASSERT_TRUE(write_rows((dir.path() / "open.json").string(),
                         std::vector<OpenRow>{{-3, 1e16}, {0, std::nullopt}, {1, INFINITY}}));
  EXPECT_EQ(dir.read("open.json"), R"([{"delta":-3,"value":1e+16},{"delta":0,"value":null},{"delta":1,"value":null}])");
}

TEST(NativeTable, RefusesTargetsOfOtherExtensionsBeforeTouchingAnything) {
  ScratchDir dir;
  // Matching is case-sensitive and looks at the last extension only. ".tarvixt" is a bare file
  // name with no extension, and "sub/rows.tarvixt.bak" ends in .bak.
  for (const char* name : {"rows.TARVIXT", "rows.csv", ".tarvixt", "rows", "rows.JSON", "sub/rows.tarvixt.bak"}) {
    const auto written = write_rows((dir.path() / name).string(), std::vector<SampleRow>{{"a", 1, {}, true}});
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().message(),
              "invalid configuration: project records must be JSON metadata or native binary results")
        << name;
  }
  // This also proves that the parent "sub" was not created for the refused target.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(NativeTable, ExistingTargetIsKeptUnlessReplacing) {
  ScratchDir dir;
  const auto target = dir.write("rows.tarvixt", "old").string();
  const auto refused = write_rows(target, std::vector<SampleRow>{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  // Path and text are kept apart in the error, so the text must not repeat the path.
  EXPECT_EQ(refused.error().path(), target);
  EXPECT_EQ(refused.error().text(), "output exists");
  EXPECT_EQ(dir.read("rows.tarvixt"), "old");

  ASSERT_TRUE(write_rows(target, std::vector<SampleRow>{}, true));
  // Seventeen bytes is the size of an empty table, so the old three bytes were replaced and not
  // appended to.
  EXPECT_EQ(dir.read("rows.tarvixt").size(), 17u);
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(NativeTable, RowThatCannotBeStoredFailsAndLeavesNoFile) {
  ScratchDir dir;
  // The byte FF can never occur in UTF-8. The same failure is worded in three ways: as Custom in
  // the first row, which also supplies the columns, as Value in a later row, and without a wrapper
  // in JSON.
  const struct {
    const char* name;
    std::vector<PathRow> rows;
    const char* message;
  } cases[] = {
      {"first.tarvixt", {{"bad\xFF"}}, R"(serialization error: Custom("path contains invalid UTF-8 characters"))"},
      {"later.tarvixt", {{"ok"}, {"bad\xFF"}}, R"(serialization error: Value("path contains invalid UTF-8 characters"))"},
      {"rows.json", {{"ok"}, {"bad\xFF"}}, "serialization error: path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    const auto written = write_rows((dir.path() / c.name).string(), c.rows);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().message(), c.message) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(NativeTable, ReportsProgressInBatchesOf256Rows) {
  ScratchDir dir;
  RecordingSink sink;
  AnalysisContext context;
  context.sink = &sink;
  const std::vector<SampleRow> rows(600, SampleRow{"r", 1, {}, false});
  ASSERT_TRUE(write_rows((dir.path() / "rows.tarvixt").string(), rows, false, context));
  // 600 rows give two full batches, 256 and 512, and a last report for the remaining 88. The final
  // count is always reported before "Finished".
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started write_table 0/600", "Advanced write_table 256/600",
                                                     "Advanced write_table 512/600", "Advanced write_table 600/600",
                                                     "Finished write_table 600/600"}));
}

TEST(NativeTable, CancellationBeforeTheRenameLeavesNoFile) {
  // Raised at the first batch (between rows) and at the last one (after every row, before the rename).
  for (const std::string raise_at : {"Advanced write_table 256/600", "Advanced write_table 600/600"}) {
    ScratchDir dir;
    AnalysisContext context;
    // The callback runs while the write is under way and raises the flag of the same context the
    // write was given, so the cancel lands at an exact row count. The callback holds `context` by
    // reference, which is why the context is declared first.
    RecordingSink sink([&](const AnalysisEvent& event) {
      if (RecordingSink::describe(event) == raise_at) context.cancel.raise();
    });
    context.sink = &sink;
    const std::vector<SampleRow> rows(600, SampleRow{"r", 1, {}, false});
    const auto written = write_rows((dir.path() / "rows.tarvixt").string(), rows, false, context);
    ASSERT_FALSE(written) << raise_at;
    EXPECT_EQ(written.error().kind(), ErrorKind::Cancelled) << raise_at;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << raise_at;
    // The report of 600/600 may still appear, since the second case raises the flag there, but the
    // write must not claim to have finished.
    EXPECT_NE(sink.lines().back(), "Finished write_table 600/600");
  }
}

TEST(NativeTable, OpenerRefusesDamagedHeaders) {
  ScratchDir dir;
  // The lengths are spelled out because the bytes contain zeros, which would end a plain C string.
  // "short" stops inside the 16-byte header, "version" has 02 where 01 is expected, "not-array"
  // has the integer 1 in place of the column array, and "no-columns" ends right after the header.
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"short", std::string("TARVIXT\x01\x00\x00", 10),
       "serialization error: failed to fill whole buffer"},
      {"version", std::string("TARVIXT\x02\x00\x00\x00\x00\x00\x00\x00\x00\x80", 17),
       "serialization error: unsupported Tarvix table format"},
      {"not-array", std::string("TARVIXT\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01", 17),
       R"(serialization error: Semantic(None, "invalid type: integer `1`, expected array"))"},
      {"no-columns", std::string("TARVIXT\x01\x00\x00\x00\x00\x00\x00\x00\x00", 16),
       "serialization error: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  for (const auto& c : cases) {
    // These names carry no extension, and the errors still come from the bytes: the opener does
    // not choose by file name as the writer does.
    const auto table = open_native_table(platform::Location::outside(dir.write(c.name, c.bytes).string()));
    ASSERT_FALSE(table) << c.name;
    EXPECT_EQ(table.error().message(), c.message) << c.name;
  }
  const auto missing = open_native_table(platform::Location::outside((dir.path() / "missing.tarvixt").string()));
  ASSERT_FALSE(missing);
  // A file that cannot be opened is reported as a serialization error, not as Io, which a caller
  // telling the two apart has to know.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(missing.error().text().find(dir.path().string()), std::string::npos) << "the path is not added";
}

TEST(NativeTable, ColumnNamesMustBeTexts) {
  using platform::CborEntry;
  using platform::CborValue;
  // The good key comes first, so the check has to go past it and refuse the integer key. The
  // values play no part, as only the keys become columns.
  const auto columns = table_columns(CborValue::map({CborEntry{CborValue::text("a"), CborValue::null()},
                                                      CborEntry{CborValue::unsigned_integer(1), CborValue::null()}}));
  ASSERT_FALSE(columns);
  EXPECT_EQ(columns.error().message(), "serialization error: table field must be text");
  const auto not_map = table_columns(CborValue::array({}));
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().message(), "serialization error: table rows must be named records");
}

// Enough rows for several blocks of the writer, and on one thread for several windows of blocks. Every
// row differs from its neighbours (and some leave a field out), so a block out of place changes the bytes.
std::vector<SampleRow> numbered_sample_rows(std::size_t count) {
  std::vector<SampleRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    // Row 1 is {"row-1", 37, 0.5, false}. Row 0 has no score, so `score` is never a column in
    // these tables although two rows in three carry it.
    rows.push_back(SampleRow{"row-" + std::to_string(i), i * 37,
                             i % 3 == 0 ? std::nullopt : std::optional<double>(0.5 * static_cast<double>(i)), i % 2 == 0});
  }
  return rows;
}

std::vector<OpenRow> numbered_open_rows(std::size_t count) {
  std::vector<OpenRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    // For 9000 rows the deltas run from -5000 to 3999, covering negative and positive integers of
    // several encoded lengths. Row 0 is among those without a value, so 1.0 / 0 is never computed.
    rows.push_back(OpenRow{static_cast<std::int64_t>(i) - 5000,
                           i % 4 == 0 ? std::nullopt : std::optional<double>(1.0 / static_cast<double>(i))});
  }
  return rows;
}

// The rows of a list handed over one at a time, the way a source produces them.
template <typename Row>
class OneAtATime final : public TableRowSource {
 public:
  // Only a reference is kept, so the list must outlive the source.
  explicit OneAtATime(const std::vector<Row>& rows) : rows_(rows) {}
  std::optional<std::uint64_t> total() const override { return rows_.size(); }
  // `next_` is one past the current row: it starts at 0, the first call makes it 1, and
  // write_fields then reads rows_[0]. write_fields is therefore valid only after a call that
  // returned true.
  bool next() override { return ++next_ <= rows_.size(); }
  void write_fields(TableFieldSink& sink) const override { write_table_fields(sink, rows_[next_ - 1]); }
  bool indefinite_later_rows() const override { return kIndefiniteLaterTableRows<Row>; }

 private:
  const std::vector<Row>& rows_;
  std::size_t next_ = 0;
};

// The table of `rows` written from the list on one and on eight threads, and from a source; each must
// have the bytes of the source's table, which is written a row at a time.
template <typename Row>
std::string expect_same_bytes_however_written(const std::vector<Row>& rows, const char* name) {
  ScratchDir dir;
  const auto path = [&](const char* file) { return (dir.path() / file).string(); };
  // The source can be walked once only, so it serves a single write. That file is the reference
  // for the other two.
  OneAtATime<Row> source(rows);
  // EXPECT is used throughout because this function returns a string, and ASSERT works only in
  // functions returning void.
  EXPECT_TRUE(write_table_row_source(platform::Location::outside(path("source.tarvixt")), source, false, {})) << name;
  EXPECT_TRUE(testing::run_in_pool(1, [&] { return write_rows(path("one.tarvixt"), rows); })) << name;
  EXPECT_TRUE(testing::run_in_pool(8, [&] { return write_rows(path("eight.tarvixt"), rows); })) << name;
  const std::string expected = dir.read("source.tarvixt");
  EXPECT_EQ(dir.read("one.tarvixt"), expected) << name;
  EXPECT_EQ(dir.read("eight.tarvixt"), expected) << name;
  return expected;
}

TEST(NativeTable, ManyRowsGiveTheSameBytesOnAnyNumberOfThreads) {
  // One row has only the first-row form, and two rows add the smallest possible run of later rows.
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    expect_same_bytes_however_written(numbered_sample_rows(count), "definite maps");
    expect_same_bytes_however_written(numbered_open_rows(count), "indefinite maps");
  }
  // The digests of the files as this format has always laid them out.
  EXPECT_EQ(platform::sha256_hex(expect_same_bytes_however_written(numbered_sample_rows(9000), "definite maps")),
            "b081b06770810d565bed019c218d911e985d708e53fdc3563c2c6281102c6c4c");
  // Comparing the three writes with each other would miss a change that affects all of them alike.
  // The fixed digest catches it.
  EXPECT_EQ(platform::sha256_hex(expect_same_bytes_however_written(numbered_open_rows(9000), "indefinite maps")),
            "5075b80aacfa00fea94894f6678864bcbf74d291ff7f70d27bf600a10d087087");
  // Several waves of blocks on one thread, each reusing the buffers of the wave before the last; the
  // last block is shorter than the one whose buffer it takes.
  expect_same_bytes_however_written(numbered_sample_rows(21000), "definite maps");
}

// A list of rows as the writer takes them.
template <typename Row>
class ListRows final : public TableRows {
 public:
  explicit ListRows(const std::vector<Row>& rows) : rows_(rows) {}
  std::size_t size() const override { return rows_.size(); }
  // Any row can be asked for by its index and no position is kept, in contrast to OneAtATime, so
  // the writer is free to encode blocks out of order.
  void write_fields(std::size_t index, TableFieldSink& sink) const override { write_table_fields(sink, rows_[index]); }
  bool indefinite_later_rows() const override { return kIndefiniteLaterTableRows<Row>; }

 private:
  const std::vector<Row>& rows_;
};

TEST(NativeTable, TheHashedWriteGivesTheDigestOfTheFileAsCommitted) {
  // Empty, one row, one block, several blocks, several waves of blocks on one thread; both forms.
  for (const std::size_t count : {0, 1, 5, 9000, 21000}) {
    const std::vector<SampleRow> rows = numbered_sample_rows(count);
    for (const char* name : {"rows.tarvixt", "rows.json"}) {
      // The large counts exist to exercise the blocks of the binary form, so JSON is checked with
      // 0, 1 and 5 rows only.
      if (count > 5 && std::string_view(name) == "rows.json") continue;
      ScratchDir dir;
      // The "plain" directory is not made by this test, so the write has to create the missing
      // parent itself.
      const std::string plain = (dir.path() / "plain" / name).string();
      ASSERT_TRUE(write_rows(plain, rows)) << count << " " << name;
      for (const std::size_t threads : {1, 8}) {
        const std::string target = (dir.path() / name).string();
        // Replacing is switched on because the second round, with eight threads, writes to the
        // target left by the first.
        const auto digest = testing::run_in_pool(
            threads, [&] { return write_hashed_table_rows(platform::Location::outside(target), ListRows<SampleRow>(rows), true, {}); });
        ASSERT_TRUE(digest) << digest.error().message();
        const std::string bytes = dir.read(name);
        EXPECT_EQ(bytes, dir.read(std::filesystem::path("plain") / name)) << count << " rows, " << name << ", " << threads;
        // The digest is compared with one taken from the file read back, so it must cover the
        // header with its final row count and not with a placeholder.
        EXPECT_EQ(*digest, platform::sha256_hex(bytes)) << count << " rows, " << name << ", " << threads;
      }
    }
  }
}

// A write the disk refuses names the table it was for, whether it fails at the final flush of a small
// table or while a large one's rows stream; nothing is left behind.
TEST(NativeTable, AWriteTheDiskRefusesNamesTheTable) {
  ScratchDir dir;
  for (const std::size_t count : {3, 20000}) {
    const std::vector<SampleRow> rows(count, SampleRow{"row", 1, 0.5, true});
    for (const char* name : {"t.tarvixt", "t.json"}) {
      const std::string target = (dir.path() / name).string();
      // The helper runs the write under a file size limit and returns the error's message. Three
      // rows are few enough to fail only at the final flush, while 20000 fail as they stream.
      const std::string message = testing::message_with_small_files([&] { return write_rows(target, rows); });
      const bool native = std::string_view(name).ends_with(".tarvixt");
      if (native) {
        // The system's text as the buffer or, mid-stream, the encoder words it.
        EXPECT_TRUE(message.starts_with("serialization error: ")) << message;
        EXPECT_NE(message.find("File too large"), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with(" while writing " + target)) << message;
      } else {
        // The JSON form reports an I/O error with the path in front, so its whole text can be
        // compared. The binary form puts the path at the end.
        EXPECT_EQ(message, "I/O error at " + target + ": File too large");
      }
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << name << ", " << count << " rows";
    }
  }
}

TEST(NativeTable, RowThatCannotBeStoredFarIntoTheTableFailsTheWrite) {
  // The second table takes several waves of blocks on one thread; its bad row lies in a reused buffer.
  for (const auto& [count, bad] : {std::pair<std::size_t, std::size_t>{9000, 7000}, {21000, 19000}}) {
    std::vector<PathRow> rows(count, PathRow{"ok"});
    // The bad row is never the first, so the error must have the same Value wording as in a small
    // table, whichever thread encoded the row.
    rows[bad].path = "bad\xFF";
    for (const std::size_t threads : {1, 8}) {
      ScratchDir dir;
      const auto written =
          testing::run_in_pool(threads, [&] { return write_rows((dir.path() / "rows.tarvixt").string(), rows); });
      ASSERT_FALSE(written) << count << " rows, " << threads << " threads";
      EXPECT_EQ(written.error().message(), R"(serialization error: Value("path contains invalid UTF-8 characters"))")
          << count << " rows, " << threads << " threads";
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << count << " rows, " << threads << " threads";
    }
  }
}

TEST(NativeTable, ManyRowsReportEvery256AndACancelStopsTheWritePromptly) {
  const std::vector<SampleRow> rows = numbered_sample_rows(9000);
  std::vector<std::string> expected{"Started write_table 0/9000"};
  // The steps run 256, 512 and so on to 8960, which is 35 batches. The strict comparison leaves
  // the full count to the line below, so it would not be listed twice if the rows were a multiple
  // of 256.
  for (std::size_t done = 256; done < rows.size(); done += 256)
    expected.push_back("Advanced write_table " + std::to_string(done) + "/9000");
  expected.push_back("Advanced write_table 9000/9000");
  expected.push_back("Finished write_table 9000/9000");
  {
    ScratchDir dir;
    RecordingSink sink;
    AnalysisContext context;
    context.sink = &sink;
    ASSERT_TRUE(testing::run_in_pool(8, [&] { return write_rows((dir.path() / "rows.tarvixt").string(), rows, false, context); }));
    // The comparison is exact, so even with eight threads the reports must arrive in rising order
    // with none missing or repeated.
    EXPECT_EQ(sink.lines(), expected);
  }

  // Raised early: the write stops long before its end and leaves no file.
  ScratchDir dir;
  AnalysisContext context;
  RecordingSink sink([&](const AnalysisEvent& event) {
    // The flag goes up at the first of the 36 progress reports, when nearly all of the table is
    // still to be written.
    if (RecordingSink::describe(event) == "Advanced write_table 256/9000") context.cancel.raise();
  });
  context.sink = &sink;
  const auto written =
      testing::run_in_pool(8, [&] { return write_rows((dir.path() / "rows.tarvixt").string(), rows, false, context); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  const std::string last = sink.lines().back();
  ASSERT_TRUE(last.starts_with("Advanced write_table ")) << last;
  // stoul stops at the slash, so "256/9000" reads as 256. Some reports may follow the cancel,
  // because work already under way can still be counted, but the write must stop before half of
  // the 9000 rows.
  EXPECT_LT(std::stoul(last.substr(std::string_view("Advanced write_table ").size())), 4500u) << last;
}

}  // namespace
}  // namespace native_table_test
}  // namespace tarvix::core
