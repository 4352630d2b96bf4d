/*
 * Checks how one RORO plate file becomes a Plate: opening it, finding the header columns, parsing
 * cells, keeping the limits, applying the coordinate policy and hashing the bytes. The
 * RoroPlateFile fixture owns one scratch path, and its read method replaces the file there before
 * parsing it, so only the latest text is on disk. Tests that need a missing file, a folder, a FIFO
 * or a /proc entry call the reader directly. Errors are compared with their full text, so the
 * tests also fix which fault is reported when a file has several.
 */
#include "core/ingest/roro_plate_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/analysis/hashing.hpp"
#include "platform/number_text.hpp"
#include "platform/sha256.hpp"
#include "tests/core/ingest/plate_text.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace roro_plate_file_test {
namespace {

using tarvix::testing::all_but;
using tarvix::testing::plate_text;
using tarvix::testing::ScratchDir;

// The metadata is fixed, so every plate read through it carries the same key; the key expected in
// the first test must be changed along with it.
ManifestRecord record_for(const std::filesystem::path& path) {
  return ManifestRecord{path, "MMS", std::nullopt, "P1", "B1", "R1"};
}

RoroConfig with_policy(CoordinatePolicy policy) {
  RoroConfig config;
  config.coordinate_policy = policy;
  return config;
}

// The message of the read's error, or "ok".
std::string outcome(const Result<Plate>& plate) { return plate ? "ok" : plate.error().message(); }

class RoroPlateFile : public ::testing::Test {
 protected:
  // Overwrites the fixture's file on each call, which also renews its modification time. A test
  // that prepares the file itself must call read_roro_plate_file instead.
  Result<Plate> read(std::string_view text, const RoroConfig& config = {}) {
    dir_.write(path_.filename(), text);
    return read_roro_plate_file(record_for(path_), config);
  }
  std::string path() const { return path_.string(); }

  ScratchDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  const std::filesystem::path path_ = dir_.path() / "plate.tsv";
};

TEST_F(RoroPlateFile, ReadsACompletePlateInRowMajorOrder) {
  const auto plate = read(plate_text(8, 12));
  ASSERT_TRUE(plate) << outcome(plate);
  EXPECT_EQ(plate->key, (PlateKey{ConditionId{"MMS"}, std::nullopt, SourcePlateId{"P1"}, BatchId{"B1"}, ReplicateId{"R1"}}));
  EXPECT_EQ(plate->dimensions, (PlateDimensions{8, 12}));
  EXPECT_EQ(plate->phenotype, "size");
  ASSERT_EQ(plate->values.size(), 96u);
  EXPECT_EQ(plate->values[0], 1.01);
  EXPECT_EQ(plate->values[13], 2.02);  // (2,2): index (2-1)*12 + (2-1)
  EXPECT_EQ(plate->values[95], 8.12);
  // An empty mask stands for "all positions present"; it is filled only when a position is
  // missing.
  EXPECT_TRUE(plate->coordinate_present.empty());

  // The provenance is compared with what the file system reports for the same file, with the
  // modification time cut to whole seconds.
  struct stat metadata {};
  ASSERT_EQ(::stat(path().c_str(), &metadata), 0);
  ASSERT_TRUE(plate->provenance);
  EXPECT_EQ(plate->provenance->source_path, path());
  EXPECT_EQ(plate->provenance->source_size, static_cast<std::uint64_t>(metadata.st_size));
  EXPECT_EQ(plate->provenance->modified_unix_seconds, static_cast<std::uint64_t>(metadata.st_mtim.tv_sec));
}

TEST_F(RoroPlateFile, TheCoordinatePolicyDecidesOverMissingPositions) {
  // Leaves out (8,12), which is index (8-1)*12 + (12-1) = 95. Row 8 and column 12 still occur
  // elsewhere, so the size is inferred as 8x12 all the same.
  const std::string without_last = plate_text(8, 12, all_but({{8, 12}}));
  EXPECT_EQ(outcome(read(without_last)), "coordinate error: strict coordinate policy expected 96 rows but found 95");

  const auto plate = read(without_last, with_policy(CoordinatePolicy::union_missing));
  ASSERT_TRUE(plate) << outcome(plate);
  EXPECT_FALSE(plate->values[95].has_value());
  // One missing position makes the mask appear at full length, 96 entries, with false at index 95
  // alone.
  ASSERT_EQ(plate->coordinate_present.size(), 96u);
  EXPECT_FALSE(plate->coordinate_present[95]);
  EXPECT_EQ(std::count(plate->coordinate_present.begin(), plate->coordinate_present.end(), true), 95);
}

TEST_F(RoroPlateFile, DimensionsAreInferredOrTakenFromTheSettings) {
  // The inferred size follows the largest row and column in the data, here 8 and 11, and that is
  // no supported plate size.
  const std::string eleven_columns = plate_text(8, 11);
  EXPECT_EQ(outcome(read(eleven_columns)), "coordinate error: unsupported inferred dimensions 8x11 in " + path());

  RoroConfig fixed = with_policy(CoordinatePolicy::union_missing);
  fixed.dimensions = PlateDimensions{8, 12};
  auto plate = read(eleven_columns, fixed);
  ASSERT_TRUE(plate) << outcome(plate);
  EXPECT_EQ(plate->dimensions, (PlateDimensions{8, 12}));
  // With the size set to 8x12 the absent column 12 becomes missing positions; index 11 is (1,12),
  // the first of them.
  EXPECT_FALSE(plate->values[11].has_value());
  EXPECT_FALSE(plate->coordinate_present[11]);

  const std::string header_only = plate_text(0, 0);
  EXPECT_EQ(outcome(read(header_only)), "coordinate error: unsupported inferred dimensions 0x0 in " + path());
  // A fixed size needs no data rows at all: under union_missing a file with only a header gives a
  // plate of 96 absent positions, while strict counts 0 rows and refuses it.
  plate = read(header_only, fixed);
  ASSERT_TRUE(plate) << outcome(plate);
  EXPECT_EQ(std::count(plate->coordinate_present.begin(), plate->coordinate_present.end(), false), 96);
  fixed.coordinate_policy = CoordinatePolicy::strict;
  EXPECT_EQ(outcome(read(header_only, fixed)), "coordinate error: strict coordinate policy expected 96 rows but found 0");

  RoroConfig larger = with_policy(CoordinatePolicy::per_plate);
  larger.dimensions = PlateDimensions{16, 24};
  plate = read(plate_text(8, 12), larger);
  ASSERT_TRUE(plate) << outcome(plate);
  // The settings win over the data: 16 x 24 = 384 places, of which the file fills 96. Indices use
  // the 24 columns of the set size, not the 12 found in the file.
  EXPECT_EQ(plate->values.size(), 384u);
  EXPECT_EQ(std::count(plate->coordinate_present.begin(), plate->coordinate_present.end(), true), 96);
  EXPECT_EQ(plate->values[24], 2.01);  // (2,1) on a 24-column plate

  RoroConfig unsupported;
  // A size from the settings must be a supported one too. The text is a complete 8x12 plate, so
  // the setting is the sole cause, and the message names no file.
  unsupported.dimensions = PlateDimensions{10, 10};
  EXPECT_EQ(outcome(read(plate_text(8, 12), unsupported)), "coordinate error: unsupported dimensions 10x10");
}

// Replaces the row or column cell of the first data line (position 1,1) of a complete 8 x 12 plate.
std::string with_first_coordinate(const char* which, const std::string& cell) {
  std::string text = plate_text(8, 12);
  const std::size_t line = text.find('\n') + 1;
  // The first data line starts with the cells "1", tab, "1". The row cell begins at the line start
  // and the column cell just after the first tab; both are one character long, which is why
  // exactly one character is replaced.
  const std::size_t at = std::string(which) == "row" ? line : text.find('\t', line) + 1;
  text.replace(at, 1, cell);
  return text;
}

// A sign or leading zeros are accepted as long as the value fits; 65536 is one above the 16-bit
// maximum. A cell of 0 parses as a number and fails later, against the plate size, so it is a
// coordinate error and not a parse error.
TEST_F(RoroPlateFile, CoordinateCellsAreTrimmedUnsigned16BitNumbers) {
  const struct {
    const char* cell;
    const char* message;  // for the row; the column's names the column
  } cases[] = {
      {"+1", "ok"},
      {"001", "ok"},
      {"  1  ", "ok"},
      {"-1", "invalid {} at data row 1"},
      {"1.0", "invalid {} at data row 1"},
      {"65536", "invalid {} at data row 1"},
      {"", "invalid {} at data row 1"},
      {"+", "invalid {} at data row 1"},
      {"1 1", "invalid {} at data row 1"},
      {"0", "coordinate outside 8x12 plate"},
  };
  for (const char* which : {"row", "column"}) {
    for (const auto& c : cases) {
      std::string expected = c.message;
      if (expected != "ok") {
        // A message with the "{}" hole is a parse error that names the file and the coordinate.
        // The one without a hole is the range error, whose text from this reader has no path.
        const std::size_t hole = expected.find("{}");
        if (hole != std::string::npos) {
          expected = "parse error at " + path() + ": " + expected.replace(hole, 2, which);
        } else {
          expected = "coordinate error: " + expected;
        }
      }
      EXPECT_EQ(outcome(read(with_first_coordinate(which, c.cell))), expected) << which << " '" << c.cell << "'";
    }
  }
}

// A header cell must equal an alias as a whole once trimmed and with case ignored, so "rows" and
// "column s" match nothing. The order of the header decides, not that of the aliases: "col" at
// index 0 beats "column" at index 2 although "column" is listed first.
TEST(RoroHeader, ColumnsAreFoundByTrimmedAliasesIgnoringCaseLeftmostFirst) {
  const std::vector<std::string> row_aliases = {"row"};
  const std::vector<std::string> column_aliases = {"column", "col"};
  const struct {
    std::vector<std::string_view> header;
    std::optional<std::size_t> row;
    std::optional<std::size_t> column;
  } cases[] = {
      {{" Row ", "COL", "size"}, 0, 1},
      {{"size", "ROW", "Column"}, 1, 2},
      {{"col", "row", "column"}, 1, 0},  // both columns match: the leftmost wins
      {{"rows", "column s", "size"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_header_column_by_aliases(c.header, row_aliases), c.row) << c.header[0];
    EXPECT_EQ(find_header_column_by_aliases(c.header, column_aliases), c.column) << c.header[0];
  }
  // With no aliases to compare there is no match, whatever the header holds.
  EXPECT_EQ(find_header_column_by_aliases(cases[0].header, std::vector<std::string>{}), std::nullopt);
  // Aliases are compared as written, not trimmed.
  EXPECT_EQ(find_header_column_by_aliases(cases[0].header, std::vector<std::string>{" row"}), std::nullopt);
}

TEST_F(RoroPlateFile, MissingHeaderColumnsAreSchemaErrors) {
  // The texts have no data rows, so these errors must come from the header alone, before the size
  // is inferred; otherwise the message would speak of 0x0 dimensions.
  const struct {
    const char* header;
    std::string message;
  } cases[] = {
      {"r\tcolumn\tsize\n", " lacks a row coordinate column"},
      {"row\tc\tsize\n", " lacks a column coordinate column"},
      {"row\tcolumn\tarea\n", " lacks phenotype 'size'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read(c.header)), "schema error: " + path() + c.message) << c.header;
  }
}

TEST_F(RoroPlateFile, PhenotypeCellsAreMissingTokensOrFiniteNumbers) {
  // Two policies meet the same texts: an empty cell is missing under empty_and_na_n_tokens and
  // invalid under explicit_only, where NaN is read as a number and refused as non-finite. 1e400 is
  // too large for a double and so counts as non-finite, not invalid. A '#' after the start of a
  // line opens no comment, so "5#" is a bad number.
  const struct {
    const char* cell;
    MissingValuePolicy policy;
    // Empty with a null message means the cell was read as missing; empty with a message means the
    // read failed.
    std::optional<double> value;  // when read
    const char* message;          // nullptr when read
  } cases[] = {
      {"", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, nullptr},
      {"   ", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, nullptr},
      {"NA", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, nullptr},
      {"na", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, nullptr},
      {"NaN", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, nullptr},
      {" nan ", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, nullptr},
      {"-0.25", MissingValuePolicy::empty_and_na_n_tokens, -0.25, nullptr},
      {"0", MissingValuePolicy::empty_and_na_n_tokens, 0.0, nullptr},
      {"+.5e1", MissingValuePolicy::empty_and_na_n_tokens, 5.0, nullptr},
      {"inf", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, "non-finite phenotype at (1,1)"},
      {"-Infinity", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, "non-finite phenotype at (1,1)"},
      {"1e400", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, "non-finite phenotype at (1,1)"},
      {"abc", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, "invalid phenotype at (1,1)"},
      {"1,5", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, "invalid phenotype at (1,1)"},
      {"5#", MissingValuePolicy::empty_and_na_n_tokens, std::nullopt, "invalid phenotype at (1,1)"},
      {"", MissingValuePolicy::explicit_only, std::nullopt, "invalid phenotype at (1,1)"},
      {"NaN", MissingValuePolicy::explicit_only, std::nullopt, "non-finite phenotype at (1,1)"},
  };
  for (const auto& c : cases) {
    RoroConfig config;
    config.missing_policy = c.policy;
    // Only (1,1) gets the cell under test. An empty text is still returned as a value, so the line
    // is written with an empty cell; returning nothing would drop the whole line and test a
    // missing position instead.
    const auto plate = read(plate_text(8, 12, [&](std::uint16_t row, std::uint16_t column) {
                              return row == 1 && column == 1 ? std::optional<std::string>(c.cell)
                                                             : tarvix::testing::position_value(row, column);
                            }),
                            config);
    if (c.message != nullptr) {
      EXPECT_EQ(outcome(plate), "parse error at " + path() + ": " + c.message) << "'" << c.cell << "'";
      // A failed read has no plate to look into, so the value checks below are skipped.
      continue;
    }
    ASSERT_TRUE(plate) << c.cell << ": " << outcome(plate);
    EXPECT_EQ(plate->values[0], c.value) << "'" << c.cell << "'";
    EXPECT_TRUE(plate->coordinate_present.empty()) << "a missing value still marks its position present";
  }
}

// Plain decimals take a shorter way than other number texts; both must give the very same doubles.
TEST_F(RoroPlateFile, EveryPhenotypeTextReadsAsTheGeneralNumberReaderReadsIt) {
  // Fixed texts for the edges: negative zero, a point at either end, leading zeros, and long digit
  // strings around the precision of a double. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold exactly, so rounding matters.
  std::vector<std::string> texts = {"0.1", "0.3", "-0", "-0.0", "00.5", "1.", ".5", "+1.5", "1e5", "-2.5",
                                    "3.14159265358979", "123456789012345", "1234567890123456", "0.123456789012345",
                                    "0.0000000000000001", "9007199254740993", "999999999999999.9", "4.35", "-.5"};
  // The fixed seed gives the same texts on every run, so a failing one can be reproduced. The
  // multiplication wraps around, which is well defined for unsigned integers.
  std::uint64_t state = 99;
  // Fills the list to 1536 texts, one for each position of a 32x48 plate.
  while (texts.size() < 32 * 48) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string digits = std::to_string(state >> 11);
    // Keeps between 1 and 17 digits, or all of them if there are fewer; a 53-bit number has at
    // most 16.
    digits.resize(std::min<std::size_t>(digits.size(), 1 + (state >> 3) % 17));
    const std::size_t point = (state >> 7) % (digits.size() + 1);
    // A point equal to the length leaves an integer. Position 0 is moved to 1 so that a digit
    // comes first: "1234" gives "1.234" for 0 and "12.34" for 2.
    if (point < digits.size()) digits.insert(point == 0 ? 1 : point, ".");
    texts.push_back(((state >> 5) % 4 == 0 ? "-" : "") + digits);
  }
  const auto plate = read(plate_text(32, 48, [&](std::uint16_t row, std::uint16_t column) {
    // Lays the texts out in row-major order, the order of the values as well, so text i comes back
    // as values[i]; (2,1) takes text 48.
    return std::optional<std::string>(texts[(row - 1) * 48u + (column - 1)]);
  }));
  ASSERT_TRUE(plate) << outcome(plate);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto expected = parse_float_text(texts[i]);
    ASSERT_TRUE(expected && plate->values[i]) << texts[i];
    // Compares bit patterns because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*plate->values[i]), std::bit_cast<std::uint64_t>(*expected)) << texts[i];
  }
}

TEST_F(RoroPlateFile, CommentAndBlankLinesAreNeitherDataNorCounted) {
  std::string text = "# made by the scanner\n\n" + plate_text(8, 12);
  // Goes in at the end of the first plate row. Together with the newline already there it adds a
  // comment line, a blank line ending in CRLF and a blank line ending in LF.
  text.insert(text.find("\n2\t1\t"), "\n# between rows\n\r\n");
  RoroConfig exact;
  // Exactly the number of data rows, so a single comment or blank line counted as a row would go
  // over the limit.
  exact.limits.max_rows = 96;
  const auto plate = read(text, exact);
  ASSERT_TRUE(plate) << outcome(plate);
  EXPECT_EQ(plate->values[12], 2.01);
}

TEST_F(RoroPlateFile, RecordsTheCsvReaderRefusesAreParseErrorsOfTheFile) {
  const std::string text = "row\tcolumn\tsize\n1\t1\t5\n1\t2\n";
  EXPECT_EQ(outcome(read(text)),
            "parse error at " + path() +
                ": CSV error: record 2 (line: 3, byte: 22): found record with 2 fields, but the previous record has 3 fields");
  // The bad byte sits in the third cell, which is field 2 counted from 0; byte 16 is the start of
  // the record, not of the cell.
  EXPECT_EQ(outcome(read("row\tcolumn\tsize\n1\t1\t\xFF\n")),
            "parse error at " + path() +
                ": CSV parse error: record 1 (line 2, field: 2, byte: 16): invalid utf-8: invalid UTF-8 in field 2 near byte index 0");
}

TEST_F(RoroPlateFile, LimitsAreInclusive) {
  const std::string complete = plate_text(8, 12);
  RoroConfig config;
  config.limits.max_rows = 96;
  EXPECT_EQ(outcome(read(complete, config)), "ok");
  // The 96th row is the first one past the limit, so a file with exactly as many rows as allowed
  // still passes.
  config.limits.max_rows = 95;
  EXPECT_EQ(outcome(read(complete, config)), "parse error at " + path() + ": row limit exceeded");
  // The limit is tested before the record itself: a malformed 96th record fails on the limit.
  EXPECT_EQ(outcome(read(complete.substr(0, complete.rfind("\t0.9\n")) + "\n", config)),
            "parse error at " + path() + ": row limit exceeded");

  // Starts from fresh settings, so the row limit of 95 cannot answer for the column test.
  config = RoroConfig{};
  // The header written by plate_text has four columns. All of them count, including circularity,
  // which is not the phenotype read here.
  config.limits.max_columns = 4;
  EXPECT_EQ(outcome(read(complete, config)), "ok");
  config.limits.max_columns = 3;
  EXPECT_EQ(outcome(read(complete, config)), "schema error: " + path() + " has too many columns");

  config = RoroConfig{};
  config.limits.max_file_bytes = complete.size();
  EXPECT_EQ(outcome(read(complete, config)), "ok");
  config.limits.max_file_bytes = complete.size() - 1;
  EXPECT_EQ(outcome(read(complete, config)),
            "parse error at " + path() + ": file exceeds " + std::to_string(complete.size() - 1) + " bytes");
}

TEST_F(RoroPlateFile, DuplicateCoordinatesFailWhenMet) {
  std::string text = plate_text(8, 12);
  // A 97th line that names (3,4) again. The other 96 lines already make a complete plate, so the
  // repeated position is the only fault.
  text += "3\t4\t1.0\t0.9\n";
  EXPECT_EQ(outcome(read(text)), "coordinate error: duplicate coordinate (3,4) in " + path());
  // Met before a later bad row, so it is the error reported.
  EXPECT_EQ(outcome(read(text + "x\t1\t1\t1\n")), "coordinate error: duplicate coordinate (3,4) in " + path());
}

TEST_F(RoroPlateFile, ATimeBefore1970IsNotRecorded) {
  ASSERT_TRUE(read(plate_text(8, 12)));
  // One day before the epoch, for both access and modification time. The field is optional and
  // unsigned, so a negative time is left out.
  const timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
  // Reads the file without the fixture's read, which would write it again and replace the old
  // time.
  const auto plate = read_roro_plate_file(record_for(path_), RoroConfig{});
  ASSERT_TRUE(plate) << outcome(plate);
  EXPECT_FALSE(plate->provenance->modified_unix_seconds.has_value());
}

// A missing file is an I/O error, while something that exists but is no regular file is a parse
// error of that path.
TEST(RoroPlateFileSource, RefusesWhatIsNotARegularFileWithoutBlocking) {
  ScratchDir dir;
  const auto missing = dir.path() / "missing.tsv";
  EXPECT_EQ(outcome(read_roro_plate_file(record_for(missing), RoroConfig{})),
            "I/O error at " + missing.string() + ": No such file or directory");

  const auto folder = dir.path() / "folder.tsv";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(outcome(read_roro_plate_file(record_for(folder), RoroConfig{})),
            "parse error at " + folder.string() + ": not a regular file");

  const auto fifo = dir.path() / "fifo.tsv";
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(outcome(read_roro_plate_file(record_for(fifo), RoroConfig{})),
            "parse error at " + fifo.string() + ": not a regular file");
}

TEST(RoroPlateFileSource, StopsReadingPastTheByteLimitWhateverTheSizeSaid) {
  // A regular file whose reported size (0) is less than what reading it gives.
  RoroConfig config;
  // Well below the length of the status text. A check of the reported size alone would let the
  // file through, so the limit has to hold on the bytes actually read.
  config.limits.max_file_bytes = 10;
  EXPECT_EQ(outcome(read_roro_plate_file(record_for("/proc/self/status"), config)),
            "parse error at /proc/self/status: file exceeds 10 bytes");
}

TEST(RoroPlateFileHash, DigestCoversEveryByteOfTheOnePass) {
  ScratchDir dir;
  const std::string complete = plate_text(32, 48);
  // Each text is hashed in full whether or not it gives a plate: a bad cell in the first data row
  // and a size above 1000 bytes both stop the parsing, but the digest still has to cover the rest.
  const struct {
    std::string text;
    std::uint64_t max_file_bytes;
    bool reads;
  } cases[] = {
      {complete, 16777216, true},
      {"#" + std::string(70000, 'x') + "\n" + complete, 16777216, true},  // longer than one read chunk
      {"row\tcolumn\tsize\nx\t1\t1\n" + complete.substr(complete.find('\n') + 1), 16777216, false},  // fails at once
      {complete, 1000, false},                                                                        // too large
  };
  for (const auto& c : cases) {
    const auto path = dir.write("hashed.tsv", c.text);
    RoroConfig config;
    config.limits.max_file_bytes = c.max_file_bytes;
    // The plate and the digest are separate results, so a failed plate can come with a good
    // digest.
    const HashedPlateRead read = read_and_hash_roro_plate_file(record_for(path), config);
    EXPECT_EQ(read.plate.has_value(), c.reads) << outcome(read.plate);
    ASSERT_TRUE(read.file_hash) << read.file_hash.error().message();
    EXPECT_EQ(*read.file_hash, platform::sha256_hex(c.text));
    if (c.reads) {
      // Hashing along the way must not change the plate. The file is untouched between the two
      // reads, so the provenance matches as well.
      EXPECT_EQ(*read.plate, *read_roro_plate_file(record_for(path), config));
    }
  }
  // A file that cannot be opened has no bytes to hash, so here the digest itself is an error, of
  // kind Io.
  const HashedPlateRead missing = read_and_hash_roro_plate_file(record_for(dir.path() / "none.tsv"), RoroConfig{});
  ASSERT_FALSE(missing.file_hash);
  EXPECT_EQ(missing.file_hash.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace roro_plate_file_test
}  // namespace tarvix::core
