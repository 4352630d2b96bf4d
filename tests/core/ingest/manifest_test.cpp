/*
 * Runs manifest texts through the reader and checks the sorted records or the exact error message.
 * The fixture writes a manifest beside real plate files, because the reader resolves each listed
 * path on disk. The cases follow a manifest through its stages: syntax chosen by extension, fields
 * parsed, paths resolved against the manifest's folder, files checked, and repetitions refused in
 * key order. One test reads twice through the same base to show which folder stays in use, and the
 * last compares records directly, without files.
 */
#include "core/ingest/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_read.hpp"
#include "platform/open_folder.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace manifest_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;

// Folds success and failure into one string, so a table can hold "ok" beside error texts and a
// failed assertion prints the reader's message.
std::string outcome(const Result<std::vector<ManifestRecord>>& records) {
  return records ? "ok" : records.error().message();
}

// A scratch folder with plate files p1.tsv .. p3.tsv (contents are never read by the manifest reader).
class Manifest : public ::testing::Test {
 protected:
  // Google Test builds a new fixture for each test, so files or links that one test adds are not
  // seen by the next.
  Manifest() {
    for (const char* name : {"plates/p1.tsv", "plates/p2.tsv", "plates/p3.tsv"}) dir_.write(name, "x");
  }
  // Expected paths go through canonical because the reader returns them that way, and the scratch
  // folder may itself lie under a link. The file has to exist already, since canonical throws on a
  // missing one.
  fs::path plate(const char* name) const { return fs::canonical(dir_.path() / "plates" / name); }
  Result<std::vector<ManifestRecord>> read(const char* name, std::string_view text) {
    // The written path is kept because delimited errors quote it. A test that builds such a
    // message must call read first, or it would quote the previous manifest.
    manifest_ = dir_.write(name, text);
    return read_plate_manifest(manifest_);
  }

  ScratchDir dir_;
  fs::path manifest_;
};

TEST_F(Manifest, ReadsDelimitedRecordsInAnyColumnOrderIntoCanonicalPaths) {
  // The extra "notes" column is ignored, and the columns are matched by header name, not by
  // position. The rows stand in reverse key order, so passing needs the sort, and
  // "plates/../plates/p2.tsv" has to collapse to the same path that plate() gives.
  const auto records = read("m.csv",
                            "replicate,batch,path,source_plate,condition,notes\n"
                            "R1,B1,plates/../plates/p2.tsv,S1,MMS,second\n"
                            "R1,B1,plates/p1.tsv, S1,DMSO,first\n");
  ASSERT_TRUE(records) << outcome(records);
  ASSERT_EQ(records->size(), 2u);
  // Sorted by plate key: DMSO before MMS; identity texts kept exactly (the leading space too).
  EXPECT_EQ((*records)[0], (ManifestRecord{plate("p1.tsv"), "DMSO", std::nullopt, " S1", "B1", "R1"}));
  EXPECT_EQ((*records)[1], (ManifestRecord{plate("p2.tsv"), "MMS", std::nullopt, "S1", "B1", "R1"}));
  EXPECT_TRUE((*records)[0].path.is_absolute());
}

TEST_F(Manifest, TheExtensionChoosesTheSyntax) {
  const std::string csv = "path,condition,source_plate,batch,replicate\nplates/p1.tsv,C,S,B,R\n";
  const std::string tsv = "path\tcondition\tsource_plate\tbatch\treplicate\nplates/p1.tsv\tC\tS\tB\tR\n";
  const std::string json = R"([{"path":"plates/p1.tsv","condition":"C","source_plate":"S","batch":"B","replicate":"R"}])";
  // JSON is chosen by the exact lower-case extension, while "tsv" matches in any case, and
  // everything else here is read as comma-separated. So "m.JSON" is given CSV text, which would
  // fail as JSON. The name ".json" is a bare dotfile name without an extension and is read as CSV
  // too.
  const struct {
    const char* name;
    const std::string& text;
  } cases[] = {
      {"m.json", json}, {"m.JSON", csv}, {"m.tsv", tsv}, {"m.TSV", tsv}, {"m.Tsv", tsv},
      {"m.txt", csv},   {"m", csv},      {".json", csv}, {"m.csv", csv},
  };
  for (const auto& c : cases) {
    const auto records = read(c.name, c.text);
    ASSERT_TRUE(records) << c.name << ": " << outcome(records);
    EXPECT_EQ(records->size(), 1u) << c.name;
  }
}

TEST_F(Manifest, EmptyManifests) {
  // Empty delimited text counts as a manifest without records, but empty JSON text is an error,
  // because JSON needs at least one value.
  const struct {
    const char* name;
    const char* text;
    std::string result;
  } cases[] = {
      {"m.json", "[]", "ok"},
      {"m.json", " [ ]\n", "ok"},
      {"m.csv", "", "ok"},
      {"m.csv", "path,condition,source_plate,batch,replicate\n", "ok"},
      // Columns are only looked for once a record needs them.
      {"m.csv", "path,condition\n", "ok"},
      {"m.json", "", "serialization error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto records = read(c.name, c.text);
    EXPECT_EQ(outcome(records), c.result) << c.name << " '" << c.text << "'";
    if (records) {
      EXPECT_TRUE(records->empty());
    }
  }
}

TEST_F(Manifest, DetailIsAbsentWhenEmptyInDelimitedTextButNotInJson) {
  auto records = read("m.csv",
                      "path,condition,detail,source_plate,batch,replicate\n"
                      "plates/p1.tsv,C,,S,B,R\n"
                      "plates/p2.tsv,C,10uM,S,B,R\n");
  ASSERT_TRUE(records) << outcome(records);
  EXPECT_EQ((*records)[0].detail, std::nullopt);
  EXPECT_EQ((*records)[1].detail, "10uM");  // no detail sorts before any detail

  // In JSON an empty string stays a present detail and null means absent. The third record is an
  // array, whose six elements are taken in field order. Sorting puts absent details first, so p2
  // (replicate R) comes before p3 (R2), and p1 with its empty detail comes last.
  records = read("m.json", R"([
    {"path":"plates/p1.tsv","condition":"C","detail":"","source_plate":"S","batch":"B","replicate":"R"},
    {"path":"plates/p2.tsv","condition":"C","detail":null,"source_plate":"S","batch":"B","replicate":"R"},
    ["plates/p3.tsv","C",null,"S","B","R2"]
  ])");
  ASSERT_TRUE(records) << outcome(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].path, plate("p2.tsv"));
  EXPECT_EQ((*records)[0].detail, std::nullopt);
  EXPECT_EQ((*records)[1].path, plate("p3.tsv"));
  EXPECT_EQ((*records)[2].detail, std::optional<std::string>(""));
}

TEST_F(Manifest, DelimitedFieldsAreTakenAsTheyStand) {
  // The leading "#" checks that such a row is data and not skipped as a comment.
  dir_.write("#p1.tsv", "x");
  const auto records = read("m.csv",
                            "path,condition,detail,source_plate,batch,replicate\n"
                            "#p1.tsv,\"a,\"\"b\"\"\",,S,B,R\n"
                            "plates/p1.tsv,a,,S,B,R\n"
                            "plates/p2.tsv,A,,S,B,R\n");
  ASSERT_TRUE(records) << outcome(records);
  ASSERT_EQ(records->size(), 3u);
  // Order is by byte value, so "A" comes before "a", and a text comes before a longer one that it
  // begins. The quoted field loses its outer quotes, and its doubled quotes become single ones,
  // leaving a,"b" as the condition.
  EXPECT_EQ((*records)[0].condition, "A");
  EXPECT_EQ((*records)[1].condition, "a");
  EXPECT_EQ((*records)[2].condition, "a,\"b\"");
  EXPECT_EQ((*records)[2].path, fs::canonical(dir_.path() / "#p1.tsv"));
}

TEST_F(Manifest, DelimitedReaderFailuresNameTheManifest) {
  const std::string header = "path,condition,detail,source_plate,batch,replicate\n";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {header + "plates/p1.tsv,C,,S,B,R\nplates/p2.tsv,C,S,B,R\n",
       "CSV error: record 2 (line: 3, byte: 74): found record with 5 fields, but the previous record has 6 fields"},
      {"path,Condition,source_plate,batch,replicate\nplates/p1.tsv,C,S,B,R\n",
       "CSV deserialize error: record 1 (line: 2, byte: 44): missing field `condition`"},
      {"path,batch,source_plate,batch,replicate\nplates/p1.tsv,B,S,B,R\n",
       "CSV deserialize error: record 1 (line: 2, byte: 40): duplicate field `batch`"},
      // One line of millions of commas is refused while read, before it costs a gigabyte.
      {header + std::string(std::size_t{1} << 21, ','),
       "CSV error: record 1 (line: 2, byte: 51): record exceeds 1048576 fields"},
  };
  for (const auto& c : cases) {
    // The result is taken before the expected text is built, because read() sets manifest_, which
    // that text quotes.
    const std::string result = outcome(read("m.csv", c.text));
    EXPECT_EQ(result, "parse error at " + manifest_.string() + ": " + c.message);
  }
  // A missing delimited manifest is reported as a parse error, whereas a missing JSON one, in the
  // next test, is reported as an I/O error.
  const fs::path missing = dir_.path() / "none.csv";
  EXPECT_EQ(outcome(read_plate_manifest(missing)), "parse error at " + missing.string() + ": No such file or directory");
}

TEST_F(Manifest, JsonShapeFailuresCarryTheReadersPosition) {
  // Columns count from 1. A missing field is reported at the closing brace, and the first one
  // absent in field order is named: the fourth case lacks both condition and batch but reports
  // condition. A seventh array element fails where it starts, at column 28. A byte order mark
  // before the array is refused.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"path":"p"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[5]", "invalid type: integer `5`, expected struct ManifestRecord at line 1 column 3"},
      {R"([{"condition":"C","batch":"B"}])", "missing field `path` at line 1 column 30"},
      {R"([{"path":"p","source_plate":"S","replicate":"R"}])", "missing field `condition` at line 1 column 48"},
      {R"([{"path":"p","condition":"C","condition":"D"}])", "duplicate field `condition` at line 1 column 41"},
      {R"([["p","C"]])", "invalid length 2, expected struct ManifestRecord with 6 elements at line 1 column 10"},
      {R"([["p","C",null,"S","B","R","x"]])", "trailing characters at line 1 column 28"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read("m.json", c.text)), std::string("serialization error: ") + c.message) << c.text;
  }
  const fs::path missing = dir_.path() / "none.json";
  EXPECT_EQ(outcome(read_plate_manifest(missing)), "I/O error at " + missing.string() + ": No such file or directory");
}

TEST_F(Manifest, ListedFilesAreCheckedBeforeRepetitions) {
  fs::create_directory(dir_.path() / "plates" / "folder");
  const std::string header = "path,condition,source_plate,batch,replicate\n";
  // Files are checked for all rows before repetitions are looked for, and repetitions are then
  // found by walking the sorted records. In the fifth case the sorted order is A/R1, A/R2, C/R,
  // C/R, so the p1 path shared by the two A rows is reported before the repeated C key. The sixth
  // case turns this round, with the repeated A key ahead of the shared p2 path.
  const struct {
    std::string rows;
    std::string message;
  } cases[] = {
      // A missing file names the joined path, even though the keys also repeat.
      {"plates/p1.tsv,C,S,B,R\nplates/p1.tsv,C,S,B,R\nplates/gone.tsv,D,S,B,R\n",
       "I/O error at " + (dir_.path() / "plates/gone.tsv").string() + ": No such file or directory"},
      {"plates/./folder,C,S,B,R\n",
       "metadata error: manifest path is not a regular file: " + fs::canonical(dir_.path() / "plates/folder").string()},
      // A repeated key wins over a repeated file at the same record.
      {"plates/p1.tsv,C,S,B,R\nplates/p1.tsv,C,S,B,R\n",
       "metadata error: duplicate logical plate key in manifest: PlateKey { condition: ConditionId(\"C\"), detail: None, "
       "source_plate: SourcePlateId(\"S\"), batch: BatchId(\"B\"), replicate: ReplicateId(\"R\") }"},
      {"plates/p1.tsv,C,S,B,R1\n./plates/p1.tsv,C,S,B,R2\n",
       "metadata error: manifest repeats source path: " + fs::canonical(dir_.path() / "plates/p1.tsv").string()},
      // The first repetition in key order wins, whichever kind it is and wherever the rows stand.
      {"plates/p1.tsv,A,S,B,R1\nplates/p2.tsv,C,S,B,R\nplates/p1.tsv,A,S,B,R2\nplates/p3.tsv,C,S,B,R\n",
       "metadata error: manifest repeats source path: " + fs::canonical(dir_.path() / "plates/p1.tsv").string()},
      {"plates/p1.tsv,A,S,B,R\nplates/p2.tsv,C,S,B,R1\nplates/p3.tsv,A,S,B,R\nplates/p2.tsv,C,S,B,R2\n",
       "metadata error: duplicate logical plate key in manifest: PlateKey { condition: ConditionId(\"A\"), detail: None, "
       "source_plate: SourcePlateId(\"S\"), batch: BatchId(\"B\"), replicate: ReplicateId(\"R\") }"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read("m.csv", header + c.rows)), c.message) << c.rows;

  // Sources are compared after links are resolved, so a link and its target count as the same file
  // even though the rows spell them differently.
  fs::create_symlink(dir_.path() / "plates/p2.tsv", dir_.path() / "link.tsv");
  EXPECT_EQ(outcome(read("m.csv", header + "link.tsv,C,S,B,R1\nplates/p2.tsv,C,S,B,R2\n")),
            "metadata error: manifest repeats source path: " + plate("p2.tsv").string());
}

// Records sharing a folder resolve as their whole paths would: through linked folders and links to
// files, and with the whole path's error where a folder or the file is missing or of another kind.
TEST_F(Manifest, RecordsResolveAsTheirWholePathsWould) {
  fs::create_directory_symlink(dir_.path() / "plates", dir_.path() / "linked");
  fs::create_symlink(dir_.path() / "plates/p3.tsv", dir_.path() / "plates/link.tsv");
  // A named pipe exists but is not a regular file. Opening one to read normally blocks until a
  // writer appears, so a reader that opened it that way before checking its kind would hang here.
  ASSERT_EQ(::mkfifo((dir_.path() / "plates/fifo.tsv").c_str(), 0600), 0);
  const std::string header = "path,condition,source_plate,batch,replicate\n";
  const auto records =
      read("m.csv", header + "linked/p1.tsv,A,S,B,R\nplates/link.tsv,B,S,B,R\nlinked/../plates/p2.tsv,C,S,B,R\n");
  ASSERT_TRUE(records) << outcome(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].path, plate("p1.tsv"));
  EXPECT_EQ((*records)[1].path, plate("p3.tsv"));
  EXPECT_EQ((*records)[2].path, plate("p2.tsv"));

  // I/O errors quote the joined path as the row spelled it, while the wrong-kind error quotes the
  // resolved one: "linked/fifo.tsv" is reported under plates. A trailing slash names the folder
  // itself, which is then refused as not regular.
  const struct {
    std::string path;
    std::string message;
  } failures[] = {
      {"plates/p1.tsv/p2.tsv", "I/O error at " + (dir_.path() / "plates/p1.tsv/p2.tsv").string() + ": Not a directory"},
      {"gone/p1.tsv", "I/O error at " + (dir_.path() / "gone/p1.tsv").string() + ": No such file or directory"},
      {"linked/fifo.tsv", "metadata error: manifest path is not a regular file: " + plate("fifo.tsv").string()},
      {"plates/", "metadata error: manifest path is not a regular file: " + fs::canonical(dir_.path() / "plates").string()},
  };
  for (const auto& c : failures) {
    // The good record before it shares its folder, so the folder is resolved for both.
    EXPECT_EQ(outcome(read("m.csv", header + "plates/p1.tsv,A,S,B,R\n" + c.path + ",C,S,B,R\n")), c.message) << c.path;
  }
}

// In a project each folder the rows name is entered once for the command: a row that is a link there
// is walked on from the folder entered, and a row of a folder that could not be entered fails as it
// did, so a folder put in its place since is never read.
TEST_F(Manifest, RowsAreReadInTheFolderTheCommandsFirstLookEntered) {
  fs::create_directories(dir_.path() / "project");
  auto root = platform::OpenFolder::open(fs::canonical(dir_.path() / "project"));
  ASSERT_TRUE(root);
  // Both paths are built from the canonical scratch folder before either folder exists, since
  // canonical on the full path would throw.
  const fs::path ext = fs::canonical(dir_.path()) / "ext";
  const fs::path later = fs::canonical(dir_.path()) / "later";
  const auto fill = [&](const std::string& text) {
    dir_.write("ext/p1.tsv", text + "1");
    dir_.write("ext/p2.tsv", text + "2");
    // The link target is relative, so it leads to the p2.tsv beside the link in whichever folder
    // the walk stands. That lets the contents read later tell the first folder from its
    // replacement.
    fs::create_symlink("p2.tsv", ext / "link.tsv");
  };
  fill("first");
  const std::string header = "path,condition,source_plate,batch,replicate\n";
  const fs::path linked = dir_.write("linked.csv", header + (ext / "p1.tsv").string() + ",A,S,B,R\n" +
                                                       (ext / "link.tsv").string() + ",B,S,B,R\n");
  const fs::path missing = dir_.write("missing.csv", header + (later / "p1.tsv").string() + ",A,S,B,R\n");
  // The base points at the opened root, so root has to outlive it. Both rounds of reads share this
  // one base and root.
  const PlateListBase base{&*root, false, {}};
  const auto read_list = [&](const fs::path& list) {
    return read_plate_manifest_with_hash(platform::Location::outside(list), base);
  };
  const auto failure = [&](const fs::path& list) {
    const auto read = read_list(list);
    return read ? std::string("ok") : read.error().message();
  };
  const auto missing_error = "I/O error at " + (later / "p1.tsv").string() + ": No such file or directory";
  // These first reads matter for what they leave behind: ext has been entered, and later has
  // failed because it does not exist yet. The second round depends on both outcomes.
  ASSERT_TRUE(read_list(linked));
  EXPECT_EQ(failure(missing), missing_error);

  // The rename has to come before the refill. Otherwise the writes would change the files in the
  // folder already entered, and create_symlink would throw because link.tsv is already there.
  fs::rename(ext, dir_.path() / "moved");
  fill("second");
  dir_.write("later/p1.tsv", "made since");
  const auto again = read_list(linked);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->records.size(), 2u);
  // Contents are read through each record's place, not its path, because the path now leads to the
  // new folder. Records sort by condition, A then B, so the expected texts are "first1" and
  // "first2"; reading the replacement would give "second1" or "second2".
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(again->records[i].place);
    EXPECT_EQ(platform::read_regular_file_bounded(*again->records[i].place, 100), "first" + std::to_string(i + 1));
  }
  // The file exists by now, yet the same error must return, because the first failure to enter its
  // folder still stands.
  EXPECT_EQ(failure(missing), missing_error);
}

TEST_F(Manifest, APathHoldingANulByteIsRefusedNotCutShort) {
  // "plates/p1.tsv" exists: cut at the NUL, each of these would import it.
  const std::string nul(1, '\0');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"m.csv", "path,condition,source_plate,batch,replicate\nplates/p1.tsv" + nul + "junk,C,S,B,R\n"},
      {"m.tsv", "path\tcondition\tsource_plate\tbatch\treplicate\nplates/p1.tsv" + nul + "junk\tC\tS\tB\tR\n"},
      {"m.json",
       R"([{"path":"plates/p1.tsv\u0000junk","condition":"C","source_plate":"S","batch":"B","replicate":"R"}])"},
      {"m.json", R"([["plates/p1.tsv\u0000junk","C",null,"S","B","R"]])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read(c.name, c.text)), R"(metadata error: manifest path contains a NUL byte: plates/p1.tsv$'\x00'junk)")
        << c.name;
  }
}

TEST_F(Manifest, RelativePathsResolveAgainstTheManifestFolder) {
  const std::string absolute = plate("p3.tsv").string();
  // The manifest sits in "sub", so "../plates/p1.tsv" resolves only if its own folder is the
  // starting point. An absolute path is taken as it is.
  auto records = read("sub/m.csv", "path,condition,source_plate,batch,replicate\n../plates/p1.tsv,C,S,B,R1\n" +
                                       absolute + ",C,S,B,R2\n");
  ASSERT_TRUE(records) << outcome(records);
  EXPECT_EQ((*records)[0].path, plate("p1.tsv"));
  EXPECT_EQ((*records)[1].path, plate("p3.tsv"));

  // A bare manifest name resolves against the working directory.
  dir_.write("m.csv", "path,condition,source_plate,batch,replicate\nplates/p2.tsv,C,S,B,R\n");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  records = read_plate_manifest("m.csv");
  // The working directory belongs to the whole process, so it is put back before the assertion,
  // which would leave the test early on failure and let later tests run in the scratch folder.
  fs::current_path(previous);
  ASSERT_TRUE(records) << outcome(records);
  EXPECT_EQ((*records)[0].path, plate("p2.tsv"));
}

TEST(ManifestOrder, KeysFirstThenPathsComponentByComponent) {
  const ManifestRecord base{"/d/a/x.tsv", "C", std::nullopt, "S", "B", "R"};
  ManifestRecord other = base;
  // As plain text "/d/a-b.tsv" would come first, because "-" has a lower byte value than "/".
  // Comparing component by component sets "a" against "a-b" instead, and the shorter name wins.
  other.path = "/d/a-b.tsv";
  EXPECT_TRUE(compare_manifest_records(base, other) < 0);  // the name "a" before "a-b"
  other = base;
  // An absent detail sorts before an empty one, so the two are different keys.
  other.detail = "";
  EXPECT_TRUE(compare_manifest_records(base, other) < 0);
  other = base;
  other.condition = "B";
  other.path = "/a.tsv";
  EXPECT_TRUE(compare_manifest_records(base, other) > 0);
  EXPECT_TRUE(compare_manifest_records(base, base) == 0);
}

}  // namespace
}  // namespace manifest_test
}  // namespace tarvix::core
