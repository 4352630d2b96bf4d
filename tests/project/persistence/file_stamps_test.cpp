/*
 * Follows a file stamp from its JSON form to its check against the disk. A stamp holds a path, a
 * size and a 128-bit modification time. The first tests read it from text and from a parsed value,
 * and read back what the writer gives. The later ones create real files in scratch folders, set
 * their times, stamp them and pass the stamps to match_stamped_files, which answers one byte per
 * stamp in the same order. A missing or changed file is a 0 there, while a project path that leads
 * out fails the whole call.
 */
#include "project/persistence/file_stamps.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json_record.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace file_stamps_test {
namespace {

namespace fs = std::filesystem;

// The cast has to come before the shift: shifting a plain int by 64 would be undefined.
unsigned __int128 two_to_the_64() { return static_cast<unsigned __int128>(1) << 64; }

// Reads straight from the text. finish() runs only once the stamps were read, so a refusal by the
// stamp reader is returned as it is and finish() cannot replace it.
platform::JsonResult<std::vector<FileStamp>> from_text(std::string_view text) {
  platform::JsonReader reader(text);
  auto stamps = read_file_stamp_json(reader);
  if (stamps) TARVIX_TRY(reader.finish());
  return stamps;
}

// The text must be valid JSON, since the parse result is dereferenced unchecked; an error that
// comes back is therefore about the stamps and not the syntax.
platform::JsonResult<std::vector<FileStamp>> from_value(std::string_view text) {
  return read_file_stamp_value(*platform::parse_json_value(text));
}

// UTIME_OMIT leaves the access time alone. ASSERT_EQ returns only from this helper: on failure the
// test is marked failed but the caller carries on.
void set_modified(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(FileStampReading, AcceptsBothElementFormsInBothReaders) {
  // The first element is an object with its members out of order and an unknown nested "note",
  // which must be skipped; the second is an array, read by position as path, size, time.
  const std::string text =
      R"([{"size":3,"note":{"x":[1]},"modified_unix_nanoseconds":5,"path":"a/b.json"},["c.tarvix",4,6]])";
  const std::vector<FileStamp> expected = {{"a/b.json", 3, 5}, {"c.tarvix", 4, 6}};
  EXPECT_EQ(from_text(text), expected);
  EXPECT_EQ(from_value(text), expected);
  EXPECT_EQ(from_text("[]"), std::vector<FileStamp>{});

  // The text reader takes all 128 bits of the time; a parsed value holds only 64.
  const std::string beyond_64 = R"([{"path":"p","size":1,"modified_unix_nanoseconds":18446744073709551616}])";
  // 18446744073709551616 is 2^64, one more than a 64-bit integer holds, so the parsed value has
  // already turned it into a floating point number before the stamp reader sees it.
  ASSERT_TRUE(from_text(beyond_64));
  EXPECT_TRUE(from_text(beyond_64)->front().modified_unix_nanoseconds == two_to_the_64());
  EXPECT_EQ(from_value(beyond_64).error().message,
            "invalid type: floating point `1.8446744073709552e19`, expected u128");

  // A repeated key: refused in text, the last value in a parsed value.
  const std::string repeated = R"([{"path":"p","size":1,"size":2,"modified_unix_nanoseconds":0}])";
  // The same text gives two answers on purpose: the text reader meets both sizes, while the parsed
  // value has kept only the 2.
  EXPECT_EQ(from_text(repeated).error().message, "duplicate field `size`");
  EXPECT_EQ(from_value(repeated), (std::vector<FileStamp>{{"p", 2, 0}}));
}

TEST(FileStampReading, RefusesMalformedStamps) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"path":"p"})", "invalid type: map, expected a sequence"},
      {R"([{"path":"p","modified_unix_nanoseconds":1}])", "missing field `size`"},
      {R"([{"path":"p","size":-1,"modified_unix_nanoseconds":1}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"path":"p","size":1.5,"modified_unix_nanoseconds":1}])", "invalid type: floating point `1.5`, expected u64"},
      {R"([{"path":7,"size":1,"modified_unix_nanoseconds":1}])", "invalid type: integer `7`, expected a string"},
      {R"([["p",1]])", "invalid length 2, expected struct FileStamp with 3 elements"},
      {R"(["p"])", "invalid type: string \"p\", expected struct FileStamp"},
  };
  // Both readers must refuse with the very same message, so a change of wording in one has to be
  // made in the other.
  for (const auto& c : cases) {
    const auto text = from_text(c.text);
    ASSERT_FALSE(text) << c.text;
    EXPECT_EQ(text.error().message, c.message) << c.text;
    const auto value = from_value(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().message, c.message) << c.text;
  }
  // An array of four, a time with an exponent and a negative time: only the refusal is checked,
  // since the wording is left open here.
  for (const char* refused : {R"([["p",1,2,3]])", R"([{"path":"p","size":1,"modified_unix_nanoseconds":1e3}])",
                              R"([{"path":"p","size":1,"modified_unix_nanoseconds":-1}])"}) {
    EXPECT_FALSE(from_text(refused)) << refused;
    EXPECT_FALSE(from_value(refused)) << refused;
  }
}

TEST(FileStampWriting, WritesCompactObjectsInFieldOrder) {
  platform::JsonWriter writer;
  // All 128 bits set is 2^128 - 1, the largest time a stamp can hold, and the quote in the path
  // must come out escaped.
  const std::vector<FileStamp> stamps = {{"a\"b", 1, ~static_cast<unsigned __int128>(0)}};
  write_file_stamps_json(writer, stamps);
  const std::string text = writer.take_document();
  EXPECT_EQ(text,
            R"([{"path":"a\"b","size":1,"modified_unix_nanoseconds":340282366920938463463374607431768211455}])");
  // Read back from text, because a parsed value could not hold this time.
  EXPECT_EQ(from_text(text), stamps);
}

TEST(FileStamping, StampsRelativeToTheRootWithNanosecondTimes) {
  testing::ScratchDir dir;
  const auto file = dir.write("inputs/plates.json", "[]\n");
  // 1700000000 s and 123456789 ns must become 1700000000 * 10^9 + 123456789 = 1700000000123456789,
  // with no digit lost. The size of 3 is the two brackets and the newline.
  set_modified(file, 1700000000, 123456789);
  const auto stamp = stamp_project_file(tarvix::testing::opened_root(dir.path()) / "inputs/plates.json");
  ASSERT_TRUE(stamp) << stamp.error().message();
  EXPECT_EQ(*stamp, (FileStamp{"inputs/plates.json", 3, static_cast<unsigned __int128>(1700000000123456789u)}));

  const auto old = dir.write("old.csv", "x");
  // Five seconds before 1970 cannot be held in an unsigned count, so the stamp records 0.
  set_modified(old, -5, 0);
  const auto before_1970 = stamp_project_file(tarvix::testing::opened_root(dir.path()) / "old.csv");
  ASSERT_TRUE(before_1970);
  EXPECT_TRUE(before_1970->modified_unix_nanoseconds == 0);
  // The file on disk still says -5 s, so it matches only if the check brings the time to 0 the
  // same way stamping did.
  EXPECT_EQ(match_stamped_files(tarvix::testing::opened_root(dir.path()), std::vector{*before_1970}),
            std::vector<std::uint8_t>{1});

  testing::ScratchDir elsewhere;
  const auto outside = elsewhere.write("plate.txt", "abc");
  // A location outside a root has nothing to be relative to, so the stamp keeps the path as given.
  EXPECT_EQ(stamp_project_file(platform::Location::outside(outside))->path, outside.string());
  EXPECT_EQ(stamp_project_file(tarvix::testing::opened_root(dir.path()) / "absent").error().kind(),
            ErrorKind::Io);
}

TEST(StampCheck, MatchesASequentialCheckOverThousandsOfFiles) {
  testing::ScratchDir dir;
  const platform::OpenFolder root = tarvix::testing::opened_root(dir.path());
  std::vector<FileStamp> stamps;
  // Files spread over seven folders with sizes from 0 to 12 bytes; file 194 is d5/f194 with 12
  // bytes.
  for (int i = 0; i < 3000; ++i) {
    const auto file = dir.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::string(i % 13, 'x'));
    // Must follow the write, which sets the time itself, and come before the stamp, which records
    // it.
    set_modified(file, 1600000000 + i, 0);
    stamps.push_back(*stamp_project_file(root / fs::relative(file, dir.path())));
  }
  std::vector<std::uint8_t> expected(stamps.size(), 1);
  // Every 97th file is changed, 31 in all. As 97 leaves 1 when divided by 3, the cases take turns:
  // 0 is deleted, 97 touched, 194 rewritten, and so on.
  for (int i = 0; i < 3000; i += 97) {
    const fs::path file = dir.path() / stamps[i].path;
    switch (i % 3) {
      case 0: fs::remove(file); break;                                // deleted
      // Moves the time by a single nanosecond, so the file system under the scratch folder must
      // keep times that fine.
      case 1: set_modified(file, 1600000000 + i, 1); break;          // touched, same length
      // One byte longer with the stamped time put back after the write, so that only the size can
      // give the change away: file 194 goes from 12 to 13 bytes.
      case 2: dir.write(stamps[i].path, std::string(i % 13 + 1, 'y')); set_modified(file, 1600000000 + i, 0); break;
    }
    expected[i] = 0;
  }
  stamps.push_back({"d0/absent/f", 0, 0});  // a folder on its way is missing
  expected.push_back(0);
  // The answers must line up with the stamps by index, whatever order the files are looked at in.
  EXPECT_EQ(match_stamped_files(tarvix::testing::opened_root(dir.path()), stamps), expected);
  EXPECT_EQ(match_stamped_files(tarvix::testing::opened_root(dir.path()), {}), std::vector<std::uint8_t>{});
}

TEST(StampCheck, AnotherMetadataFailureIsAnIoErrorAtTheJoinedPath) {
  testing::ScratchDir dir;
  // The link's target is its own name, so following it never ends. That is neither a missing file
  // nor a changed one, and must not be answered with a 0.
  fs::create_symlink("loop", dir.path() / "loop");
  const std::vector<FileStamp> stamps = {{"loop", 0, 0}};
  const auto checked = match_stamped_files(tarvix::testing::opened_root(dir.path()), stamps);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Io);
  EXPECT_EQ(checked.error().path(), (dir.path() / "loop").string());
}

TEST(StampCheck, RecordedPathsOfTheProjectMustStayInsideIt) {
  testing::ScratchDir outside;
  const auto secret = outside.write("secret.txt", "s");
  testing::ScratchDir dir;
  fs::create_directory_symlink(outside.path(), dir.path() / "link");
  fs::create_symlink(secret, dir.path() / "file-link");
  // The target does not exist, yet the link must still be recognised as leading out.
  fs::create_symlink(outside.path() / "nowhere", dir.path() / "dangling");
  const auto secret_stamp = *stamp_project_file(tarvix::testing::opened_root(outside.path()) / "secret.txt");
  // Starts with a step up from the root, so it leaves by its text alone, with no link involved.
  const std::string climbing = "../" + outside.path().filename().string() + "/secret.txt";
  struct Case {
    std::string recorded;
    std::string named;  // the part the refusal names: the recorded path or the link on its way
  };
  // The first three leave by their spelling and are named whole: "inputs/../../x" goes down one
  // and up two, though no inputs folder exists. The other four leave through a link and name only
  // that link, even where nothing lies behind it.
  const Case cases[] = {{climbing, climbing},
                        {"inputs/../../x", "inputs/../../x"},
                        {secret.string(), secret.string()},
                        {"link/secret.txt", "link"},
                        {"link/missing/deeper.json", "link"},
                        {"file-link", "file-link"},
                        {"dangling/x.json", "dangling"}};
  for (const Case& c : cases) {
    // No kinds are passed, so each path is held to the rule for files of the project. One such
    // path fails the call instead of giving a 0.
    const auto checked =
        match_stamped_files(tarvix::testing::opened_root(dir.path()), std::vector<FileStamp>{{c.recorded, 1, 0}});
    ASSERT_FALSE(checked) << c.recorded;
    EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidConfiguration) << c.recorded;
    EXPECT_EQ(checked.error().message(), "invalid configuration: project record is corrupt: recorded path " + c.named +
                                             " leads outside the project root");
  }
  // Only an external input may be an absolute path outside the project: only its metadata is compared,
  // and only a regular file matches.
  FileStamp absolute = secret_stamp;
  // The stamp was taken relative to the other folder. Only its path is replaced, so size and time
  // remain those of the real file and a match is possible.
  absolute.path = secret.string();
  const std::vector<RecordedPathKind> external{RecordedPathKind::external_input};
  EXPECT_EQ(match_stamped_files(tarvix::testing::opened_root(dir.path()), std::vector{absolute}, external),
            std::vector<std::uint8_t>{1});
  // The check is given the device's own stamp, so the 0 comes from the kind of file and not from a
  // differing size or time.
  const auto device = *stamp_project_file(platform::Location::outside("/dev/zero"));
  EXPECT_EQ(match_stamped_files(tarvix::testing::opened_root(dir.path()), std::vector{device}, external),
            std::vector<std::uint8_t>{0});
  // An external input the stage found inside the project, now behind a link leading out (its folder
  // moved away with a link left), is not read through the link: it no longer matches, and the link is
  // what RecordedPaths names. One that climbs out is corrupt as before.
  FileStamp behind_link = secret_stamp;
  // Size and time are the real ones of the file behind the link, so following the link would give
  // a 1.
  behind_link.path = "link/secret.txt";
  EXPECT_EQ(match_stamped_files(tarvix::testing::opened_root(dir.path()), std::vector{behind_link}, external),
            std::vector<std::uint8_t>{0});
  const RecordedPaths paths(tarvix::testing::opened_root(dir.path()));
  EXPECT_EQ(paths.link_leading_out("link/secret.txt"), fs::path("link"));
  // A climbing path leaves before any link is met, so there is no link to name.
  EXPECT_EQ(paths.link_leading_out(climbing), std::nullopt);
  EXPECT_EQ(link_leading_out_text(paths.root(), "link"),
            "link is a link leading outside the project, to " + fs::canonical(outside.path()).string());
  // Being external excuses an absolute path, not a relative one that climbs: the call fails here
  // instead of answering 0.
  const auto climbed = match_stamped_files(tarvix::testing::opened_root(dir.path()),
                                           std::vector<FileStamp>{{climbing, 1, 0}}, external);
  ASSERT_FALSE(climbed);
  EXPECT_EQ(climbed.error().kind(), ErrorKind::InvalidConfiguration);
}

}  // namespace
}  // namespace file_stamps_test
}  // namespace tarvix::project
