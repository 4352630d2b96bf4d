/*
 * Compares file and manifest digests with digests of the same bytes taken in memory, and checks
 * the progress events, errors and cancellation that come with them. Tests that need files write
 * them into a scratch directory, hash them by path, then look at the result and at what a
 * recording sink collected. The sink's callback runs during the hashing call, so some tests use it
 * to resize the file or raise the cancel flag at a chosen event. The manifest tests rebuild by
 * hand the stream of paths and digests that gets hashed, which pins its order and layout.
 */
#include "core/analysis/hashing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sha256.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::core {
namespace hashing_test {
namespace {

using tarvix::testing::RecordingSink;
using tarvix::testing::ScratchDir;
using Lines = std::vector<std::string>;

constexpr std::uint64_t MiB = 1024 * 1024;

// Bytes that differ from chunk to chunk, so a lost or repeated chunk changes the digest.
std::string patterned_bytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  // i * 31 repeats every 256 bytes, so i / 4096 adds one more for each 4 KiB block: byte 0 is 0,
  // byte 4096 is 1.
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
  return bytes;
}

bool is_event(const AnalysisEvent& event, std::size_t variant) { return event.value.index() == variant; }
// Positions of alternatives in event.value, so they must follow the order in which that variant
// lists them.
constexpr std::size_t kStarted = 0, kAdvanced = 1, kFinished = 3;

TEST(FileHash, DigestsMatchTheBytesWithAndWithoutSink) {
  const struct {
    std::string bytes;
    const char* hex;  // empty: compare with the digest of the bytes in memory
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {patterned_bytes(MiB), ""},
      {patterned_bytes(5 * MiB / 2), ""},  // two full buffers and a partial one
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write("file", c.bytes);
    // The test is on the first character, so hex must not be null. The two short inputs carry
    // written-out digests, so the check does not rest on sha256_hex alone.
    const std::string expected = *c.hex ? c.hex : platform::sha256_hex(c.bytes);
    EXPECT_EQ(hash_file_sha256(platform::Location::outside(path)), expected) << c.bytes.size();
    RecordingSink sink;
    EXPECT_EQ(hash_file_with_progress(platform::Location::outside(path), AnalysisContext{CancelFlag{}, &sink}), expected) << c.bytes.size();
  }
}

TEST(FileHash, ReadingKeepsTheVeryBytesItHashesAsTheHashStep) {
  ScratchDir dir;
  for (const std::string& bytes : {std::string(), patterned_bytes(5 * MiB / 2)}) {
    const auto path = dir.write("file", bytes);
    RecordingSink sink;
    const auto read = read_hashed_file_with_progress(platform::Location::outside(path), AnalysisContext{CancelFlag{}, &sink});
    ASSERT_TRUE(read) << read.error().message();
    // Compared as a bool because EXPECT_EQ would print both operands on failure, here up to 2.5
    // MiB each.
    EXPECT_TRUE(read->bytes == bytes) << bytes.size();
    EXPECT_EQ(read->sha256, platform::sha256_hex(bytes));
    ASSERT_FALSE(sink.lines().empty());
    EXPECT_EQ(sink.lines().front(), "Started hash_file 0/" + std::to_string(bytes.size()));
    EXPECT_EQ(sink.lines().back(), "Finished hash_file " + std::to_string(bytes.size()) + "/" + std::to_string(bytes.size()));
  }
  const auto missing = read_hashed_file_with_progress(platform::Location::outside(dir.path() / "missing"), AnalysisContext{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error at " + (dir.path() / "missing").string() + ": No such file or directory");
  AnalysisContext cancelled;
  cancelled.cancel.raise();
  EXPECT_EQ(read_hashed_file_with_progress(platform::Location::outside(dir.write("file", "abc")), cancelled).error().kind(), ErrorKind::Cancelled);
}

// An Advanced event comes when 8 MiB have piled up, and once more for a remainder. 20 MiB gives
// counts of 8, 16 and 20; exactly 8 MiB gives one, with no empty batch after it; 10 bytes give one
// for the remainder; an empty file gives only Started and Finished.
TEST(FileHash, CountsBytesInBatchesOf8MiB) {
  const auto step = [](const char* kind, std::uint64_t completed, std::uint64_t total) {
    return std::string(kind) + " hash_file " + std::to_string(completed) + "/" + std::to_string(total);
  };
  const struct {
    std::uint64_t size;
    Lines expected;
  } cases[] = {
      {0, {step("Started", 0, 0), step("Finished", 0, 0)}},
      {10, {step("Started", 0, 10), step("Advanced", 10, 10), step("Finished", 10, 10)}},
      {8 * MiB, {step("Started", 0, 8 * MiB), step("Advanced", 8 * MiB, 8 * MiB), step("Finished", 8 * MiB, 8 * MiB)}},
      {20 * MiB,
       {step("Started", 0, 20 * MiB), step("Advanced", 8 * MiB, 20 * MiB), step("Advanced", 16 * MiB, 20 * MiB),
        step("Advanced", 20 * MiB, 20 * MiB), step("Finished", 20 * MiB, 20 * MiB)}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write("file", std::string(c.size, 'x'));
    RecordingSink sink;
    ASSERT_TRUE(hash_file_with_progress(platform::Location::outside(path), AnalysisContext{CancelFlag{}, &sink})) << c.size;
    EXPECT_EQ(sink.lines(), c.expected) << c.size;
  }
}

TEST(FileHash, AFileThatChangesSizeWhileHashedFails) {
  // The sink resizes the 9 MiB file when the first 8 MiB have been counted.
  const struct {
    std::uint64_t new_size;
    std::uint64_t last_count;  // the final advance: what was counted before the failure showed
  } cases[] = {
      {9 * MiB + 1, 9 * MiB},      // grown: fails when the extra byte arrives, before counting it
      {8 * MiB + 5, 8 * MiB + 5},  // shrunk: fails after the last read
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // One MiB more than a batch, so the first Advanced arrives while there is still data to read.
    const auto path = dir.write("plate.txt", std::string(9 * MiB, 'x'));
    RecordingSink sink([&](const AnalysisEvent& event) {
      // The size check makes the resize happen once: a second Advanced finds the file already at
      // new_size and leaves it alone.
      if (is_event(event, kAdvanced) && std::filesystem::file_size(path) == 9 * MiB) {
        std::filesystem::resize_file(path, c.new_size);
      }
    });
    const auto result = hash_file_with_progress(platform::Location::outside(path), AnalysisContext{CancelFlag{}, &sink});
    ASSERT_FALSE(result) << c.new_size;
    EXPECT_EQ(result.error().message(), "metadata error: file changed size while hashing: " + path.string());
    // The total stays at the 9 MiB measured at the start, and no Finished line follows the
    // failure.
    EXPECT_EQ(sink.lines(), (Lines{"Started hash_file 0/" + std::to_string(9 * MiB),
                                   "Advanced hash_file " + std::to_string(8 * MiB) + "/" + std::to_string(9 * MiB),
                                   "Advanced hash_file " + std::to_string(c.last_count) + "/" +
                                       std::to_string(9 * MiB)}));
  }
}

TEST(FileHash, ExpectedSizeIsCheckedBothWays) {
  ScratchDir dir;
  const auto path = dir.write("file", "0123456789");
  // The file holds 10 bytes. Without an expected size nothing is compared; 9 fails since there is
  // more to read, 11 since the data ends early.
  const struct {
    std::optional<std::uint64_t> expected_size;
    bool ok;
  } cases[] = {{std::nullopt, true}, {10, true}, {9, false}, {11, false}};
  for (const auto& c : cases) {
    AnalysisProgress progress(AnalysisContext{}, AnalysisStep::hash_file, Progress::count(0, std::nullopt));
    ProgressBatch batch(progress, kByteBatchSize);
    const auto result = hash_file_contents(platform::Location::outside(path), c.expected_size, CancelFlag{}, batch);
    EXPECT_EQ(result.has_value(), c.ok) << c.expected_size.value_or(0);
    if (!result) {
      EXPECT_EQ(result.error().kind(), ErrorKind::Metadata);
    }
  }
}

TEST(FileHash, FilesThatCannotBeReadGiveIoErrorsAtThePath) {
  ScratchDir dir;
  const auto missing = dir.path() / "missing.txt";
  for (const auto& path : {missing, dir.path()}) {
    for (const bool with_sink : {false, true}) {
      RecordingSink sink;
      const auto result = hash_file_with_progress(platform::Location::outside(path), AnalysisContext{CancelFlag{}, with_sink ? &sink : nullptr});
      ASSERT_FALSE(result) << path;
      EXPECT_EQ(result.error().kind(), ErrorKind::Io) << path;
      EXPECT_TRUE(result.error().message().starts_with("I/O error at " + path.string() + ": ")) << path;
      // What is ruled out is a Finished event for a file that was not hashed. Without a sink in
      // the context the recorder stays empty, so the check holds at once.
      const auto events = sink.events();
      EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& e) { return is_event(e, kFinished); }));
    }
  }
}

// An undisturbed run over 20 MiB gives five events: Started, Advanced at 8, 16 and 20 MiB,
// Finished. The number received thus shows how far the run got. Raising the flag on Finished still
// turns the result into Cancelled, so the flag is looked at again after the last event.
TEST(FileHash, CancellationAtEachTestPoint) {
  enum class RaiseAt { BeforeCall, OnStarted, OnFirstAdvance, OnFinished };
  const struct {
    RaiseAt when;
    std::size_t events;  // how many the sink received
  } cases[] = {
      {RaiseAt::BeforeCall, 0},
      {RaiseAt::OnStarted, 1},
      {RaiseAt::OnFirstAdvance, 2},  // Started, Advanced at 8 MiB; the next read is not made
      {RaiseAt::OnFinished, 5},
  };
  ScratchDir dir;
  const auto path = dir.write("file", std::string(20 * MiB, 'x'));
  for (const auto& c : cases) {
    // The callback raises this flag after the context has been built from it, so the flag in the
    // context must share its state. Each case needs a new one, since a raised flag would carry
    // over.
    CancelFlag flag;
    RecordingSink sink([&](const AnalysisEvent& event) {
      if ((c.when == RaiseAt::OnStarted && is_event(event, kStarted)) ||
          (c.when == RaiseAt::OnFirstAdvance && is_event(event, kAdvanced)) ||
          (c.when == RaiseAt::OnFinished && is_event(event, kFinished))) {
        flag.raise();
      }
    });
    if (c.when == RaiseAt::BeforeCall) flag.raise();
    const auto result = hash_file_with_progress(platform::Location::outside(path), AnalysisContext{flag, &sink});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(sink.events().size(), c.events) << static_cast<int>(c.when);
  }
}

// The path does not exist, so opening it would give an I/O error. Getting the cancellation message
// instead proves that the flag is checked first.
TEST(FileHash, RaisedFlagWithoutSinkStopsBeforeTheFileIsOpened) {
  CancelFlag flag;
  flag.raise();
  const auto result = hash_file_with_progress(platform::Location::outside("/nonexistent/plate.txt"), AnalysisContext{flag, nullptr});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "operation cancelled");
}

TEST(ManifestInputHash, FeedsSortedPathsWithTheirFileHashes) {
  ScratchDir dir;
  // Component order puts "b/c" before "b-c", although the plain byte order says the reverse.
  const auto nested = dir.write("b/c", "first");
  const auto flat = dir.write("b-c", "second");
  const auto odd = dir.write("z\xFF", "third");  // not valid UTF-8: shown with U+FFFD
  // Each path is followed directly by the hex digest of its contents, with no separator or length.
  // The last path enters the stream with the bytes EF BF BD in place of FF.
  const std::string stream = nested.string() + platform::sha256_hex("first") + flat.string() +
                             platform::sha256_hex("second") + (dir.path() / "z\xEF\xBF\xBD").string() +
                             platform::sha256_hex("third");
  std::vector<std::filesystem::path> paths{odd, flat, nested};
  const auto expected = platform::sha256_hex(stream);
  do {
    EXPECT_EQ(hash_manifest_inputs(paths), expected);
  } while (std::next_permutation(paths.begin(), paths.end()));
  EXPECT_EQ(hash_manifest_inputs({}), platform::sha256_hex(""));
}

// Digests already taken go in the order of manifest_input_path_precedes, whatever order they come in:
// components before bytes, and two spellings of one path by their bytes.
TEST(ManifestInputHash, OrdersTakenDigestsByThePathOrder) {
  std::vector<ManifestInputDigest> inputs{
      {"/s/b//c", "1"}, {"/s/b/c", "2"}, {"/s/b-c", "3"}, {"/s/a!", "4"}, {"/s/a", "5"}, {"s/a", "6"}};
  std::vector<ManifestInputDigest> sorted = inputs;
  std::sort(sorted.begin(), sorted.end(), [](const ManifestInputDigest& a, const ManifestInputDigest& b) {
    return manifest_input_path_precedes(a.path, b.path);
  });
  std::string stream;
  for (const ManifestInputDigest& input : sorted) stream += input.path.string() + input.file_hash;
  // Checked against a literal, because the comparator under test also built the stream and an
  // error in it would otherwise go unseen. /s/b//c and /s/b/c have equal components, so their
  // bytes decide, and '/' is below 'c'.
  EXPECT_EQ(stream, "/s/a5/s/a!4/s/b//c1/s/b/c2/s/b-c3s/a6");
  const std::string expected = platform::sha256_hex(stream);
  // next_permutation visits every order only when it starts from the sorted one and keeps the same
  // comparison. The six digests are distinct, so the loop covers all 720 orders.
  std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.file_hash < b.file_hash; });
  do {
    EXPECT_EQ(hash_manifest_input_digests(inputs), expected);
  } while (std::next_permutation(inputs.begin(), inputs.end(),
                                 [](const auto& a, const auto& b) { return a.file_hash < b.file_hash; }));
}

TEST(ManifestInputHash, ChangesWithNamesAndContentsAndFailsOnAnUnreadableFile) {
  ScratchDir dir;
  std::vector<std::filesystem::path> paths{dir.write("p1.txt", "1,1,0.5"), dir.write("p2.txt", "1,1,0.7")};
  const auto original = hash_manifest_inputs(paths);
  ASSERT_TRUE(original);

  dir.write("p2.txt", "1,1,0.8");
  EXPECT_NE(hash_manifest_inputs(paths), original);
  dir.write("p2.txt", "1,1,0.7");
  EXPECT_EQ(hash_manifest_inputs(paths), original);

  std::filesystem::rename(paths[1], dir.path() / "p3.txt");
  const auto missing = hash_manifest_inputs(paths);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("I/O error at " + paths[1].string() + ": "));
  // The contents are the same under a new name, so only the path in the stream differs.
  paths[1] = dir.path() / "p3.txt";
  EXPECT_NE(hash_manifest_inputs(paths), original);
}

TEST(DiscardFailedOutput, NamesTheOutputAndRemovesTheTemporaryFile) {
  testing::ScratchDir dir;
  const std::string target = (dir.path() / "scores.csv").string();
  auto file = platform::AtomicFile::create(platform::Location::outside(target));
  ASSERT_TRUE(file.has_value());
  const std::string temporary = file->temporary_path();
  ASSERT_TRUE(std::filesystem::exists(temporary));
  // No write takes place; the error code is handed in as if one had failed. The message must name
  // the target, not the temporary file.
  const CoreError error = discard_failed_output(*file, std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(error.message(), "I/O error at " + target + ": Permission denied");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace hashing_test
}  // namespace tarvix::core
