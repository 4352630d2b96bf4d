/*
 * Pins the byte layout, validation rules and error messages of the profile cache by writing small
 * and large sets and reading them back whole, damaged or cut short. Most tests build a ProfileSet
 * with one of the set builders, write it into a scratch directory, then either compare the raw
 * bytes or patch them at fixed offsets and read again. Two readers are held against each other:
 * one decodes the whole set, the other only the columns and gene rows, and each also has a hashed
 * form. Large sets are written on one and on eight threads to show that the bytes do not depend on
 * the thread count. The patch offsets come from the layout of small_set(), so a change to that set
 * or to the format shifts them.
 */
#include "core/native/profile_cache.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "platform/sha256.hpp"

#include "tests/support/hex.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/small_files.hpp"
#include "tests/support/worker_pool.hpp"

namespace tarvix::core {
namespace profile_cache_test {
namespace {

using testing::hex;
using testing::RecordingSink;
using testing::ScratchDir;
using testing::unhex;

// The 16 header bytes: eight of magic, then the version from byte 8 on. The space is only for
// reading and compact() drops it.
constexpr const char* kHeaderHex = "5441525649585000 0100000000000000";
// Compared with starts_with, so the library may append detail after this text without failing a
// test.
constexpr const char* kGeneric = "serialization error: failed without error information";
constexpr const char* kNotACache =
    "serialization error: not a Tarvix profile cache or unsupported profile-cache version; rerun `tarvix big score`";

// Hexadecimal digits as hex() gives them: lower case, no spaces.
std::string compact(std::string text) {
  std::erase(text, ' ');
  // The cast to unsigned char is needed because std::tolower is undefined for a negative char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One column with a detail, one position row with an out-of-line source plate, one gene row.
ProfileSet small_set() {
  // Written out, this set takes 160 bytes: column record at 16, plate text at 40, position score
  // at 56, position record at 72, gene score at 104, gene record at 120 and root at 136. Tests
  // below patch these offsets by number, so a longer text or another row here would make them hit
  // the wrong field.
  ProfileSet set;
  set.columns = {ProfileColumn{"abc", "x", 0}};
  set.positions = {PositionProfile{"g1", "sourceplate", 2, 3, {1.0}}};
  set.genes = {GeneProfile{"g1", {std::nullopt}}};
  return set;
}

// Several columns and rows with texts on both sides of the inline limit.
ProfileSet varied_set() {
  ProfileSet set;
  // Covers the edges of the text fields: an empty condition, one of exactly eight bytes, which
  // still fits inline, and longer ones, besides a detail that is absent and one that is present
  // but empty. The two must not be confused on reading.
  set.columns = {ProfileColumn{"", std::nullopt, 0}, ProfileColumn{"12345678", "a detail of some length", 1},
                 ProfileColumn{"condition-long", "", 2}};
  // The scores mix absent values with a negative zero and a very large number. The last two rows
  // share plate, row and column and differ only in gene, which is still a distinct position.
  set.positions = {PositionProfile{"YAL001C", "plate-0001-long", 1, 1, {-0.0, std::nullopt, 2.5}},
                   PositionProfile{"YAL001C", "p2", 16, 24, {std::nullopt, std::nullopt, std::nullopt}},
                   PositionProfile{"YBR-a-gene-name", "p2", 16, 24, {1e300, -4.0, 0.125}}};
  set.genes = {GeneProfile{"YAL001C", {-0.0, std::nullopt, 2.5}}, GeneProfile{"YBR-a-gene-name", {1e300, -4.0, 0.125}}};
  return set;
}

// Writes over any earlier p.tarvixp and returns the raw bytes without going through the cache
// reader. The file stays in the directory, and several tests read it again under that name.
std::string write_bytes(const ScratchDir& dir, const ProfileSet& set) {
  const auto target = (dir.path() / "p.tarvixp").string();
  const auto written = write_profile_cache(platform::Location::outside(target), set, true);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(written.has_value()) << written.error().message();
  return dir.read("p.tarvixp");
}

TEST(ProfileCacheWriting, LaysOutTheGoldenFiles) {
  ScratchDir dir;
  // With no rows the file is the header and a 24-byte root of three pairs, each an offset and a
  // count. An offset counts from its own field, so 0, -8 and -16 at root bytes 0, 8 and 16 all
  // lead to the start of the root.
  EXPECT_EQ(hex(write_bytes(dir, ProfileSet{})),
            compact(std::string(kHeaderHex) + "00000000 00000000 F8FFFFFF 00000000 F0FFFFFF 00000000"))
      << "empty set";

  ProfileSet one_column;
  one_column.columns = {ProfileColumn{"abc", std::nullopt, 0}};
  // The column record is 24 bytes: index, eight bytes of condition padded with FF, and twelve zero
  // bytes for the absent detail. The root then starts at 40, and its first offset of -24 leads
  // back to the record at 16.
  EXPECT_EQ(hex(write_bytes(dir, one_column)),
            compact(std::string(kHeaderHex) + "00000000 616263FFFFFFFFFF 000000000000000000000000" +
                    "E8FFFFFF 01000000 F8FFFFFF 00000000 F0FFFFFF 00000000"))
      << "one column";

  // Every offset here is negative because what it points to is written before it. The plate text
  // field at 80 holds -40 and leads to 40; the values offset at 92 holds -36 and leads to the
  // score at 56. Padding brings each score to a multiple of 8.
  EXPECT_EQ(hex(write_bytes(dir, small_set())),
            compact(std::string(kHeaderHex) +
                    // column record: index, inline condition, present inline detail
                    "00000000 616263FFFFFFFFFF 01000000 78FFFFFFFFFFFFFF" +
                    // source plate bytes, padding to 8, the score 1.0
                    "736F75726365706C617465 0000000000 0100000000000000 000000000000F03F" +
                    // position record: gene, source plate (length 11, offset -40), row 2, column 3, values
                    "6731FFFFFFFFFFFF 8B000000 D8FFFFFF 0200 0300 DCFFFFFF 01000000" +
                    // padding to 8, the absent score, the gene record
                    "00000000 00000000000000000000000000000000 6731FFFFFFFFFFFF E8FFFFFF 01000000" +
                    // root
                    "88FFFFFF 01000000 B8FFFFFF 01000000 E0FFFFFF 01000000"))
      << "one row of each kind";
}

TEST(ProfileCacheWriting, StoresTextsInlineUpToEightBytes) {
  // A text of up to eight bytes sits in the field itself, filled up with FF. A longer one stores
  // its length there: the low six bits in the first byte with the top bit set, the rest in the
  // bytes after it. So 9 gives 89 and 64 gives 80 01. The offset that follows is not compared,
  // which is why those two cases list only four bytes.
  const struct {
    std::size_t length;
    const char* field;  // the column's condition field, bytes 4-11 of its record
  } cases[] = {
      {0, "FFFFFFFFFFFFFFFF"},
      {8, "6363636363636363"},
      {9, "89000000"},
      {64, "80010000"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    ProfileSet set;
    set.columns = {ProfileColumn{std::string(c.length, 'c'), std::nullopt, 0}};
    const std::string bytes = write_bytes(dir, set);
    // The root and the column record take 24 bytes each. For the empty text the file is 64 bytes
    // long, so the record starts at 16 and its condition field at 20.
    const std::size_t record = bytes.size() - 24 - 24;  // the column record lies just before the root
    EXPECT_EQ(hex(bytes.substr(record + 4, std::string_view(c.field).size() / 2)), compact(c.field)) << c.length;
    // Reads the file that write_bytes() left behind, so each length is also checked through the
    // reader.
    EXPECT_EQ(read_profile_cache(platform::Location::outside((dir.path() / "p.tarvixp").string())), set) << c.length;
  }
}

TEST(ProfileCacheReading, RoundTripsEveryKindOfField) {
  ScratchDir dir;
  const auto path = (dir.path() / "p.tarvixp").string();
  for (const ProfileSet& set : {ProfileSet{}, small_set(), varied_set()}) {
    // Overwriting must be allowed, as all the sets go to the same path in turn.
    ASSERT_TRUE(write_profile_cache(platform::Location::outside(path), set, true));
    const auto read = read_profile_cache(platform::Location::outside(path));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, set);
    // The sign of a negative zero survives.
    if (!set.positions.empty() && set.positions[0].values[0]) {
      // Needed besides the comparison above because -0.0 == 0.0 holds for doubles, so a lost sign
      // would pass unnoticed there.
      EXPECT_EQ(std::signbit(*read->positions[0].values[0]), std::signbit(*set.positions[0].values[0]));
    }
  }
}

TEST(ProfileCacheValidation, ReportsTheFirstBrokenRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string contiguous = "invalid configuration: profile columns must be contiguous and zero-based";
  const std::string dimensions = "invalid configuration: cached profiles have inconsistent dimensions";
  const std::string non_finite = "undefined statistic: cached profiles contain a non-finite score";
  const std::string position_repeat = "metadata error: cached profiles repeat a mapped position identity";
  const std::string gene_repeat = "metadata error: cached profiles repeat a gene identity";

  // All columns get the same condition text, and the valid two-column case below shows that such a
  // repeat is accepted; the index is what must be right.
  const auto with_columns = [](std::size_t count) {
    ProfileSet set;
    for (std::size_t i = 0; i < count; ++i) set.columns.push_back(ProfileColumn{"c", std::nullopt, i});
    return set;
  };
  const auto position = [](std::string gene, std::string plate, std::uint16_t row, std::uint16_t column,
                           std::vector<std::optional<double>> values) {
    return PositionProfile{std::move(gene), std::move(plate), row, column, std::move(values)};
  };

  // An empty message means that the set must pass; otherwise the error text must match exactly.
  struct Case {
    const char* name;
    ProfileSet set;
    std::optional<std::string> message;
  };
  // Each push_back copies the set as it stands, so the blocks below can go on changing one set
  // without altering the cases already stored.
  std::vector<Case> cases;
  {
    ProfileSet set;
    set.columns = {ProfileColumn{"a", std::nullopt, 1}, ProfileColumn{"b", std::nullopt, 2}};
    cases.push_back({"indexes from 1", set, contiguous});
  }
  {
    ProfileSet set = with_columns(3);
    set.positions = {position("g", "p", 1, 1, {1.0, 2.0})};
    cases.push_back({"position row short", set, dimensions});
    // The row breaks two rules at once, two values for three columns and a NaN, and the dimensions
    // must be the one reported.
    set.positions[0].values = {nan, 1.0};
    cases.push_back({"dimensions before non-finite", set, dimensions});
  }
  {
    ProfileSet set = with_columns(1);
    set.genes = {GeneProfile{"g", {1.0, 2.0}}};
    cases.push_back({"gene row long", set, dimensions});
  }
  // Both signs are tried, since a check against one infinity alone would let the other through.
  for (const double bad : {nan, -nan, inf, -inf}) {
    ProfileSet set = with_columns(1);
    set.positions = {position("g", "p", 1, 1, {bad})};
    cases.push_back({"non-finite position score", set, non_finite});
    set.positions.clear();
    set.genes = {GeneProfile{"g", {bad}}};
    cases.push_back({"non-finite gene score", set, non_finite});
  }
  {
    ProfileSet set = with_columns(2);
    // The largest finite doubles of either sign are the last values that must still be accepted.
    // The two rows share plate, row and column, so the gene has to be part of the position
    // identity.
    set.positions = {position("g", "p", 1, 1, {std::nullopt, std::numeric_limits<double>::max()}),
                     position("h", "p", 1, 1, {std::nullopt, -std::numeric_limits<double>::max()})};
    set.genes = {GeneProfile{"g", {std::nullopt, std::nullopt}}};
    cases.push_back({"absent and largest finite scores, same spot under two genes", set, std::nullopt});
    // The repeat is not next to its twin, because the row for gene h lies between them. Its scores
    // differ from the first row's, so identity rests on gene, plate, row and column alone.
    set.positions.push_back(position("g", "p", 1, 1, {1.0, 1.0}));
    cases.push_back({"repeated position", set, position_repeat});
    // The repeated position is taken out again so that the repeated gene is the only fault left.
    set.positions.pop_back();
    set.genes.push_back(GeneProfile{"g", {1.0, 1.0}});
    cases.push_back({"repeated gene", set, gene_repeat});
  }
  {
    // Sets come in order; out of order they are still valid, and a repeat is found wherever it lies.
    ProfileSet set = with_columns(1);
    set.positions = {position("g", "p", 1, 1, {1.0}), position("g", "p", 1, 2, {1.0}), position("g", "q", 1, 1, {1.0})};
    set.genes = {GeneProfile{"a", {1.0}}, GeneProfile{"b", {1.0}}, GeneProfile{"c", {1.0}}};
    cases.push_back({"rows in order", set, std::nullopt});
    // After the swaps the positions run (q,1,1), (p,1,2), (p,1,1) and the genes b, a, c: out of
    // order but without a repeat.
    std::swap(set.positions[0], set.positions[2]);
    std::swap(set.genes[0], set.genes[1]);
    cases.push_back({"rows out of order", set, std::nullopt});
    // Now the last two rows are both (p,1,1). A check that only trusts the order must still find
    // them in a set whose first row is out of place.
    set.positions[1] = set.positions[2];
    cases.push_back({"repeated position next to itself", set, position_repeat});
    std::swap(set.positions[1], set.positions[2]);
    // Replacing one of the two equal rows with column 3 makes the positions distinct again, so the
    // genes b, a, a are the only fault in the next case.
    set.positions[1] = position("g", "p", 1, 3, {1.0});
    set.genes[2] = set.genes[1];
    cases.push_back({"repeated gene next to itself", set, gene_repeat});
  }

  for (const Case& c : cases) {
    const auto result = validate_profile_set(c.set);
    if (!c.message) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), *c.message) << c.name;
    }
  }
}

TEST(ProfileCacheWriting, RefusesWithoutTouchingTheDisk) {
  ScratchDir dir;
  const auto target = dir.write("p.tarvixp", "existing bytes");
  ProfileSet invalid;
  // The index 5 on a lone column breaks the zero-based rule. Overwriting is allowed in this call,
  // so only the validation can stop the write.
  invalid.columns = {ProfileColumn{"c", std::nullopt, 5}};
  const auto refused = write_profile_cache(platform::Location::outside(target.string()), invalid, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidConfiguration);

  // The reverse of the call above: the set is valid and the missing permission to overwrite is the
  // only reason to refuse.
  const auto exists = write_profile_cache(platform::Location::outside(target.string()), small_set(), false);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message(), "I/O error at " + target.string() + ": output exists");

  EXPECT_EQ(dir.read("p.tarvixp"), "existing bytes");
  EXPECT_TRUE(dir.temporaries().empty());

  // A text the reader would refuse is not written either.
  ProfileSet bad_text;
  // The set has no columns and the gene no values, so the dimensions agree and the write gets as
  // far as the text that is not UTF-8.
  bad_text.genes = {GeneProfile{"\xff\xfe gene name", {}}};
  const auto not_utf8 = write_profile_cache(platform::Location::outside(target.string()), bad_text, true);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().message().starts_with(kGeneric));
  EXPECT_EQ(dir.read("p.tarvixp"), "existing bytes");
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(ProfileCacheReading, RefusesForeignAndDamagedFiles) {
  ScratchDir dir;
  const std::string valid = write_bytes(dir, small_set());
  std::string wrong_version = valid;
  wrong_version[8] = 2;
  // The first three cases fail on length, magic or version and get the message that tells the user
  // to rerun. The header alone is accepted as a header but has no root after it, and appended
  // bytes mean that the root no longer ends the file; both get the generic message.
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"15 bytes", valid.substr(0, 15), kNotACache},
      {"table magic", unhex("5441525649585401") + valid.substr(8), kNotACache},
      {"version 2", wrong_version, kNotACache},
      {"header only", valid.substr(0, 16), kGeneric},
      {"one byte appended", valid + std::string(1, '\0'), kGeneric},
      {"four bytes appended", valid + std::string(4, '\0'), kGeneric},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("bad.tarvixp", c.bytes);
    // Both readers must refuse with the same kind and message, so skipping the position rows may
    // not weaken the checks of the header or the root.
    for (const auto reader : {&read_profile_cache, &read_profile_cache_genes}) {
      const auto read = reader(platform::Location::outside(path.string()));
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().kind(), ErrorKind::Serialization) << c.name;
      EXPECT_TRUE(read.error().message().starts_with(c.message)) << c.name << ": " << read.error().message();
    }
  }

  for (const auto reader : {&read_profile_cache, &read_profile_cache_genes}) {
    const auto missing = reader(platform::Location::outside((dir.path() / "none.tarvixp").string()));
    ASSERT_FALSE(missing.has_value());
    // A file that is not there is an I/O error, not a serialization error, so callers can tell it
    // from a damaged cache.
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  }
}

TEST(ProfileCacheReading, RefusesPiecesOutOfPlace) {
  ScratchDir dir;
  const std::string valid = write_bytes(dir, small_set());
  // Replaces as many bytes as it inserts, so the length of the file and all other offsets stay as
  // they were.
  const auto patched = [&](std::size_t at, std::string_view bytes_hex) {
    std::string bytes = valid;
    const std::string bytes_at = unhex(bytes_hex);
    bytes.replace(at, bytes_at.size(), bytes_at);
    return bytes;
  };
  // The offsets are those of small_set(). Moving the score array to -32 from 92 gives 60, which is
  // no multiple of 8. The gene values at -64 from 128 begin at 64, inside the position score at 56
  // to 71. A gene count of 2 needs 32 bytes from 120 and so runs to 152, past the root at 136. C3
  // before the b of abc starts a two-byte character that is never completed.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"detail tag 2", patched(28, "02")},
      {"score tag 2", patched(56, "02")},
      {"source plate pointing into the header", patched(84, "C0FFFFFF")},
      {"score array misaligned", patched(92, "E0FFFFFF")},
      {"columns pointing at the root", patched(136, "00000000")},
      {"gene values overlapping the position scores", patched(128, "C0FFFFFF")},
      {"text length of 8 out of line", patched(80, "88000000")},
      {"invalid UTF-8 inline text", patched(20, "C3")},
      {"gene count beyond the root", patched(156, "02000000")},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("bad.tarvixp", c.bytes);
    const auto read = read_profile_cache(platform::Location::outside(path.string()));
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_TRUE(read.error().message().starts_with(kGeneric)) << c.name << ": " << read.error().message();
  }
}

TEST(ProfileCacheReading, NeverCrashesOnAnyOneDamagedByte) {
  ScratchDir dir;
  const std::string valid = write_bytes(dir, varied_set());
  const auto path = (dir.path() / "bad.tarvixp").string();
  // Starts behind the 16-byte header, so that the damage reaches the records, texts, scores and
  // root instead of stopping at the magic or version check.
  for (std::size_t at = 16; at < valid.size(); ++at) {
    // The masks change the lowest bit, the highest bit and all bits of the byte. That moves
    // offsets and counts by little or by much and also damages tags and text bytes.
    for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string bytes = valid;
      bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ flip);
      dir.write("bad.tarvixp", bytes);
      // Either a clean error or a set that passes the rules; the sanitizers watch the reads.
      const auto read = read_profile_cache(platform::Location::outside(path));
      if (read) {
        // Some flips only change a score or a letter and leave a readable file. The reader must
        // then have applied the same rules as validate_profile_set().
        EXPECT_TRUE(validate_profile_set(*read).has_value());
      }
    }
  }
}

// The hashed read of the gene rows gives what the whole hashed read gives, positions aside: the same
// columns, genes, hash and stamp, or the same error.
void expect_hashed_gene_rows_as_whole(const platform::Location& path, const std::string& what) {
  // Takes no view on whether the file is good; it only demands that both reads agree. A failed
  // ASSERT leaves this helper alone, so the calling loop goes on to its next file.
  const auto whole = read_hashed_profile_cache_with_progress(path, AnalysisContext{});
  const auto genes = read_hashed_profile_cache_genes_with_progress(path, AnalysisContext{});
  ASSERT_EQ(genes.has_value(), whole.has_value()) << what;
  if (!whole) {
    // The texts must be equal in full, so the gene read has to find the same first fault as the
    // whole read, even one in the position rows that it does not return.
    EXPECT_EQ(genes.error().message(), whole.error().message()) << what;
    return;
  }
  EXPECT_TRUE(genes->set.positions.empty()) << what;
  EXPECT_EQ(genes->set.columns, whole->set.columns) << what;
  EXPECT_EQ(genes->set.genes, whole->set.genes) << what;
  EXPECT_EQ(genes->file_hash, whole->file_hash) << what;
  EXPECT_EQ(genes->opened, whole->opened) << what;
}

// The gene rows read alone are those of the whole read, whatever the damage: a fault the whole read
// refuses is refused alike unless it lies in the position rows alone; the hashed read refuses them all.
TEST(ProfileCacheReading, TheGeneRowsAloneAgreeWithTheWholeReadOnAnyOneDamagedByte) {
  ScratchDir dir;
  const std::string valid = write_bytes(dir, varied_set());
  const auto path = platform::Location::outside((dir.path() / "bad.tarvixp").string());
  const auto agree = [&](const std::string& what) {
    const auto whole = read_profile_cache(path);
    const auto genes = read_profile_cache_genes(path);
    if (whole) {
      // One direction is strict: whatever the whole read accepts, the gene read must accept with
      // equal columns and genes.
      ASSERT_TRUE(genes.has_value()) << what << ": " << genes.error().message();
      EXPECT_EQ(genes->columns, whole->columns) << what;
      EXPECT_EQ(genes->genes, whole->genes) << what;
      EXPECT_TRUE(genes->positions.empty()) << what;
    } else if (genes) {
      // The whole read failed but the gene read did not, which is allowed for a fault in the
      // position rows. What is returned must still be a valid set.
      EXPECT_TRUE(validate_profile_set(*genes).has_value()) << what;
    }
    expect_hashed_gene_rows_as_whole(path, what);
  };
  dir.write("bad.tarvixp", valid);
  agree("undamaged");
  // Unlike the test above, this starts at byte 0, so damage to the magic and version is compared
  // too.
  for (std::size_t at = 0; at < valid.size(); ++at) {
    for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string bytes = valid;
      bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ flip);
      dir.write("bad.tarvixp", bytes);
      agree("byte " + std::to_string(at) + " flipped by " + std::to_string(flip));
    }
  }
}

TEST(ProfileCacheReading, ValidatesTheDecodedSet) {
  ScratchDir dir;
  std::string bytes = write_bytes(dir, small_set());
  // The file stays well formed and only the index goes from 0 to 1. The error must therefore be
  // the validation's own text, not the generic one for undecodable bytes.
  bytes[16] = 1;  // the column's index
  const auto path = dir.write("bad.tarvixp", bytes);
  const auto read = read_profile_cache(platform::Location::outside(path.string()));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid configuration: profile columns must be contiguous and zero-based");
}

TEST(ProfileCacheReading, ReportsReadAndDecodeSteps) {
  ScratchDir dir;
  const std::string bytes = write_bytes(dir, small_set());
  const auto path = (dir.path() / "p.tarvixp").string();
  const std::string total = std::to_string(bytes.size());

  RecordingSink sink;
  AnalysisContext context;
  context.sink = &sink;
  // Reading counts bytes up to the file size, while decoding is reported without a total. This
  // small file is read in a single Advanced step.
  ASSERT_TRUE(read_profile_cache_with_progress(platform::Location::outside(path), context));
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started read_cache 0/" + total, "Advanced read_cache " + total + "/" + total,
                                                    "Finished read_cache " + total + "/" + total,
                                                    "Started decode_cache 0", "Finished decode_cache 0"}));

  // A read that fails after Started sends no Finished.
  std::string damaged = bytes;
  // Byte 56 is the tag of the position score, where 2 is no valid value. The bytes can still be
  // read in full, so the failure falls in the decoding step.
  damaged[56] = 2;
  const auto bad = dir.write("bad.tarvixp", damaged);
  RecordingSink failing;
  context.sink = &failing;
  ASSERT_FALSE(read_profile_cache_with_progress(platform::Location::outside(bad.string()), context));
  EXPECT_EQ(failing.lines().back(), "Started decode_cache 0");

  // Raised before the decoding: cancelled, without decoding events.
  RecordingSink cancelled_sink([&](const AnalysisEvent& event) {
    // The first Finished event is that of read_cache, so the flag goes up between the two steps.
    // The lambda holds the context by reference and so raises the flag of the context that the
    // read was given.
    if (std::holds_alternative<AnalysisEvent::Finished>(event.value)) context.cancel.raise();
  });
  context.sink = &cancelled_sink;
  const auto cancelled = read_profile_cache_with_progress(platform::Location::outside(path), context);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(cancelled_sink.lines().back(), "Finished read_cache " + total + "/" + total);
}

// Sets large enough to be laid out in several pieces by the writer. Text lengths vary around the inline
// limit, so the pieces begin at positions of every remainder.
std::vector<std::optional<double>> numbered_values(std::size_t row, std::size_t count) {
  // A score is absent where (row * 7 + c) is a multiple of 5, so the gaps shift from row to row.
  // In row 0 columns 0, 5 and 10 are absent and column 1 holds -1; in row 1 column 0 holds 0.25
  // and column 3 is absent.
  std::vector<std::optional<double>> values;
  for (std::size_t c = 0; c < count; ++c) {
    values.push_back((row * 7 + c) % 5 == 0 ? std::nullopt
                                            : std::optional<double>(0.25 * static_cast<double>(row) - static_cast<double>(c)));
  }
  return values;
}

ProfileSet many_columns_set() {
  ProfileSet set;
  for (std::size_t i = 0; i < 2500; ++i) {
    // The conditions take 11 to 14 bytes and the details 9 to 15, so all of them lie out of line
    // with changing lengths. Only every third column has a detail.
    set.columns.push_back(ProfileColumn{"condition-" + std::to_string(i),
                                        i % 3 == 0 ? std::optional<std::string>("d" + std::string(i % 7 + 8, 'x'))
                                                   : std::nullopt,
                                        i});
  }
  set.positions = {PositionProfile{"gene-a", "plate-long-name", 1, 1, numbered_values(0, 2500)}};
  set.genes = {GeneProfile{"gene-a", numbered_values(1, 2500)}};
  return set;
}

ProfileSet many_rows_set() {
  ProfileSet set;
  set.columns = {ProfileColumn{"c1", std::nullopt, 0}, ProfileColumn{"condition-b", "detail-xyz", 1},
                 ProfileColumn{"c3", "10uM", 2}};
  // The run of two to seven letters moves the names across the inline limit: gene 0 gives four
  // bytes, gene 5 gives nine. The number at the end keeps the names distinct.
  const auto gene_name = [](std::size_t gene) { return "G" + std::string(gene % 6 + 2, 'a') + std::to_string(gene); };
  for (std::size_t i = 0; i < 3100; ++i) {
    // Three neighbouring rows share a gene. Their plate rows follow i modulo 16 and so differ,
    // which keeps the positions unique as validation demands.
    set.positions.push_back(PositionProfile{gene_name(i / 3), i % 2 == 0 ? "p" + std::to_string(i % 5) : "plate-number-" + std::to_string(i % 5),
                                            static_cast<std::uint16_t>(i % 16 + 1), static_cast<std::uint16_t>(i % 24 + 1),
                                            numbered_values(i, 3)});
  }
  // The last position has i = 3099 and belongs to gene 1033, so this bound gives one gene row for
  // each gene named in the positions.
  for (std::size_t gene = 0; gene <= 3099 / 3; ++gene) set.genes.push_back(GeneProfile{gene_name(gene), numbered_values(gene, 3)});
  return set;
}

TEST(ProfileCacheReading, TheGeneRowsAloneAreThoseOfEverySet) {
  ScratchDir dir;
  const auto path = (dir.path() / "p.tarvixp").string();
  for (const ProfileSet& set : {ProfileSet{}, small_set(), varied_set(), many_columns_set(), many_rows_set()}) {
    ASSERT_TRUE(write_profile_cache(platform::Location::outside(path), set, true));
    const auto read = read_profile_cache_genes(platform::Location::outside(path));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->columns, set.columns);
    EXPECT_EQ(read->genes, set.genes);
    EXPECT_TRUE(read->positions.empty());
  }
}

// Position rows filling many windows of the bounded check, texts out of line.
ProfileSet deep_positions_set(bool in_order) {
  ProfileSet set;
  constexpr std::size_t kColumns = 64;
  // With 64 columns of 16 bytes each, one position row carries 1024 bytes of scores, and the 12000
  // rows together about 12 MB.
  for (std::size_t c = 0; c < kColumns; ++c) set.columns.push_back(ProfileColumn{"c" + std::to_string(c), std::nullopt, c});
  for (std::size_t i = 0; i < 12000; ++i) {
    // Counting from 100000 keeps all the numbers six digits long, so the order of the names as
    // text is that of the rows. Plate, row and column repeat, and the gene alone tells the
    // positions apart.
    set.positions.push_back(PositionProfile{"gene-" + std::to_string(100000 + i), "source-plate-" + std::to_string(i % 3),
                                            1, 1, std::vector<std::optional<double>>(kColumns, 0.5 * static_cast<double>(i))});
  }
  for (std::size_t g = 0; g < 40; ++g)
    set.genes.push_back(GeneProfile{"gene-" + std::to_string(100000 + g), numbered_values(g, kColumns)});
  // Swapping two neighbours deep in the set breaks the order without making a repeat, so the set
  // stays valid.
  if (!in_order) std::swap(set.positions[5000], set.positions[5001]);
  return set;
}

TEST(ProfileCacheReading, TheHashedGeneRowsAreThoseOfTheWholeHashedRead) {
  ScratchDir dir;
  const std::string small = write_bytes(dir, small_set());
  const std::string deep = write_bytes(dir, deep_positions_set(true));
  const auto patched = [](std::string bytes, std::size_t at, std::string_view bytes_hex) {
    const std::string bytes_at = unhex(bytes_hex);
    bytes.replace(at, bytes_at.size(), bytes_at);
    return bytes;
  };
  // Searches for a present tag followed by 0.5. Row 0 holds only 0.0, so the first match is the
  // first score of row 1.
  const std::size_t deep_score = deep.find(unhex("0100000000000000000000000000E03F"));  // the 0.5 of row 1
  ASSERT_NE(deep_score, std::string::npos);
  // The score's tag is at deep_score and its value eight bytes on, so one patch makes it infinite
  // and the other breaks the tag. Only the positions reach gene-109000, as the gene rows end at
  // 100039, so that damage too lies in rows the gene read does not return.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"small", small},
      {"many rows", write_bytes(dir, many_rows_set())},
      {"deep positions", deep},
      {"deep positions out of order", write_bytes(dir, deep_positions_set(false))},
      {"deep position score infinite", patched(deep, deep_score + 8, "000000000000F07F")},
      {"deep position score tag 2", patched(deep, deep_score, "02")},
      {"deep position text not UTF-8", patched(deep, deep.find("gene-109000"), "FF")},
      {"column index 1", patched(small, 16, "01")},
      {"header only", small.substr(0, 16)},
      {"version 2", patched(small, 8, "02")},
  };
  for (const auto& c : cases)
    expect_hashed_gene_rows_as_whole(platform::Location::outside(dir.write("read.tarvixp", c.bytes).string()), c.name);
}

TEST(ProfileCacheWriting, LargeSetsKeepTheirBytesOnAnyNumberOfThreads) {
  const struct {
    const char* name;
    ProfileSet set;
    const char* sha256;  // of the file as this format has always laid it out
  } cases[] = {
      {"many columns", many_columns_set(), "b7a6422a2b6176b95bb511e47de2dc1c09d92d3aa0069101f131f80a5965b401"},
      {"many rows", many_rows_set(), "26a30c79a8a0f719b0c914129950caf59416e1a8c9984007cc20f81a5349d012"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // The one-thread file is held against the fixed digest and the eight-thread file against the
    // one-thread bytes, so a failure shows whether the layout changed or only the division among
    // threads.
    const std::string one = testing::run_in_pool(1, [&] { return write_bytes(dir, c.set); });
    const std::string eight = testing::run_in_pool(8, [&] { return write_bytes(dir, c.set); });
    EXPECT_EQ(platform::sha256_hex(one), c.sha256) << c.name;
    EXPECT_EQ(eight, one) << c.name;
    // Reads back the file of the eight-thread write, the last one to reach this path.
    EXPECT_EQ(read_profile_cache(platform::Location::outside((dir.path() / "p.tarvixp").string())), c.set) << c.name;
  }
}

// Rows wide enough that the writer hands the file pieces of hundreds of kilobytes.
ProfileSet wide_rows_set() {
  ProfileSet set;
  constexpr std::size_t kColumns = 24;
  // Each row has 24 scores of 16 bytes, 384 bytes in all. Over 2100 rows that makes about 800 kB
  // for the positions and as much again for the genes.
  for (std::size_t c = 0; c < kColumns; ++c) set.columns.push_back(ProfileColumn{"condition-" + std::to_string(c), std::nullopt, c});
  for (std::size_t i = 0; i < 2100; ++i) {
    set.positions.push_back(PositionProfile{"gene-" + std::to_string(i), "plate-" + std::to_string(i % 7), 1, 1,
                                            numbered_values(i, kColumns)});
    set.genes.push_back(GeneProfile{"gene-" + std::to_string(i), numbered_values(i + 1, kColumns)});
  }
  return set;
}

TEST(ProfileCacheWriting, TheHashedWriteGivesTheDigestOfTheFileAsCommitted) {
  const struct {
    const char* name;
    ProfileSet set;
  } cases[] = {{"empty", ProfileSet{}},           {"small", small_set()},          {"varied", varied_set()},
               {"many rows", many_rows_set()},    {"wide rows", wide_rows_set()}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string plain = write_bytes(dir, c.set);
    // The second round overwrites hashed.tarvixp from the first. Digest and bytes are both
    // compared with the plain write, so hashing may not change what reaches the file.
    for (const std::size_t threads : {1, 8}) {
      const auto target = (dir.path() / "hashed.tarvixp").string();
      const auto digest = testing::run_in_pool(threads, [&] { return write_hashed_profile_cache(platform::Location::outside(target), c.set, true); });
      ASSERT_TRUE(digest) << digest.error().message();
      EXPECT_EQ(dir.read("hashed.tarvixp"), plain) << c.name << ", " << threads;
      EXPECT_EQ(*digest, platform::sha256_hex(plain)) << c.name << ", " << threads;
    }
  }
}

TEST(ProfileCacheWriting, TextThatCannotBeStoredFarIntoTheSetFailsTheWrite) {
  ProfileSet set = many_rows_set();
  // Row 2900 of 3100 is near the end, so the writer has much valid data before it meets the plate
  // that is not UTF-8.
  set.positions[2900].source_plate = "\xff\xfe a plate";
  for (const std::size_t threads : {1, 8}) {
    ScratchDir dir;
    const auto target = (dir.path() / "p.tarvixp").string();
    const auto written = testing::run_in_pool(threads, [&] { return write_profile_cache(platform::Location::outside(target), set, false); });
    ASSERT_FALSE(written.has_value()) << threads;
    EXPECT_TRUE(written.error().message().starts_with(kGeneric)) << threads;
    // The directory was empty before the write, so this rules out a partial target as well as a
    // leftover temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << threads;
  }
}

// A disk that stops taking bytes part-way fails the write with the disk's own error, never with the
// format's wordless one, and leaves the earlier file as it was.
TEST(ProfileCacheWriting, AFailingDiskIsNamedAndLeavesTheEarlierFile) {
  for (const bool hashed : {false, true}) {
    for (const std::size_t threads : {1, 8}) {
      ScratchDir dir;
      const auto target = dir.write("p.tarvixp", "old");
      // The write has to run inside the file-size limit that this helper sets, and wide_rows_set()
      // is large enough to exceed it. What comes back is the message of the failed write.
      const std::string message = testing::message_with_small_files([&]() -> Result<void> {
        return testing::run_in_pool(threads, [&]() -> Result<void> {
          if (!hashed) return write_profile_cache(platform::Location::outside(target), wide_rows_set(), true);
          // Drops the digest, so that the plain and the hashed write both return Result<void> and
          // share one check.
          TARVIX_TRY(write_hashed_profile_cache(platform::Location::outside(target), wide_rows_set(), true));
          return {};
        });
      });
      EXPECT_EQ(message, "I/O error at " + target.string() + ": File too large") << hashed << ", " << threads;
      // The old content survives although overwriting was allowed, so the target may not be
      // replaced before all bytes have been written.
      EXPECT_EQ(dir.read("p.tarvixp"), "old");
      EXPECT_TRUE(dir.temporaries().empty());
    }
  }
}

}  // namespace
}  // namespace profile_cache_test
}  // namespace tarvix::core
