/*
 * Checks how a prepare request becomes a list of plate files with their identities. The tests
 * follow the path in order: the request is validated, its extensions are normalised, folders are
 * walked for candidate files, and discovery reads condition, detail, source plate, batch and
 * replicate from each file stem. The walking fixture builds folders, links and pipes in a scratch
 * directory, and the discovery fixture extends it with a cancel flag and a recording event sink.
 * Expected paths are canonical, since files are reported where links lead.
 */
#include "project/read_model/plate_discovery.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/project_door.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/project/stages/prepare_request_support.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace plate_discovery_test {
namespace {

namespace fs = std::filesystem;
using testing_support::folders;
using testing_support::with;
using core::ManifestRecord;

// Folds success and failure into one text, so passing and refused requests can share a table of
// cases.
std::string failure(const Result<void>& result) { return result ? "ok" : result.error().message(); }

TEST(PrepareRequestValidation, RefusesTheFirstBrokenRuleWithItsMessage) {
  const auto manifest = [] {
    PrepareRequest request;
    request.manifest = "plates.csv";
    return request;
  };
  // Where a request breaks two rules, its message shows which is tested first.
  const struct {
    PrepareRequest request;
    std::string message;
  } cases[] = {
      {PrepareRequest{}, "invalid configuration: prepare requires exactly one of manifest or input directories"},
      {with(manifest(), [](auto& r) { r.input = {"plates"}; }),
       "invalid configuration: prepare requires exactly one of manifest or input directories"},
      {with(manifest(), [](auto& r) { r.extension = {"roro"}; }),
       "invalid configuration: manifest prepare cannot also configure filename discovery"},
      {with(manifest(), [](auto& r) { r.recursive = true; }),
       "invalid configuration: manifest prepare cannot also configure filename discovery"},
      {with(manifest(), [](auto& r) { r.filename_preset = FilenamePreset::pao1_batch4; }),
       "invalid configuration: manifest prepare cannot also configure filename discovery"},
      {with(folders({"plates"}),
            [](auto& r) {
              // This expression also lacks three of the required captures, but the clash with the
              // preset is reported before the captures are looked at.
              r.filename_regex = "(?P<condition>a)";
              r.filename_preset = FilenamePreset::quorvane_big;
            }),
       "invalid configuration: filename regex and filename preset are mutually exclusive"},
      {with(folders({"plates"}), [](auto& r) { r.filename_regex = "(?P<condition>a"; }),
       "metadata error: missing ): (?P<condition>a"},
      {with(folders({"plates"}), [](auto& r) { r.filename_regex = "(?P<condition>a)_(?P<batch>b)"; }),
       "metadata error: filename regex lacks required named capture source_plate"},
      {with(folders({"plates"}), [](auto& r) { r.extension = {"roro", "."}; }),
       "invalid configuration: filename extensions must be nonempty"},
      {with(folders({"plates"}), [](auto& r) { r.extension = {" . "}; }),
       "invalid configuration: filename extensions must be nonempty"},
      {with(folders({"plates"}), [](auto& r) { r.extension = {". ."}; }),
       "invalid configuration: filename extensions must be nonempty"},
      // Passing requests: a group inside an optional part counts; "roro." matches nothing later, yet is
      // a listed extension.
      {manifest(), "ok"},
      {with(folders({"a", "b"}),
            [](auto& r) {
              r.filename_regex = "(?P<condition>a)(?:(?P<source_plate>b)(?P<batch>c)(?P<replicate>d))?";
              r.extension = {"roro.", ".TXT"};
              r.recursive = true;
            }),
       "ok"},
  };
  // Nothing here creates `plates.csv` or the folders, so a passing request says nothing about
  // whether its inputs exist.
  for (const auto& c : cases) EXPECT_EQ(failure(validate_prepare_request(c.request)), c.message) << c.message;
}

TEST(AcceptedExtensions, DropOnlyLeadingDotsAndLowerLetters) {
  // An empty list means the three defaults, not that nothing is accepted.
  EXPECT_EQ(accepted_extensions({}), (AcceptedExtensions{"roro", "tsv", "txt"}));
  // Five entries give four: `.RORO` and `..roro` both become `roro`. The trailing dot of `roro.`
  // stays, and the capital `Ü` is kept because lowering applies to ASCII letters alone.
  const std::vector<std::string> listed = {".RORO", "Txt", "..roro", "roro.", "Ünï"};
  EXPECT_EQ(accepted_extensions(listed), (AcceptedExtensions{"roro", "txt", "roro.", "Ünï"}));
}

class InputWalk : public ::testing::Test {
 protected:
  // The walk tests judge files by name and kind, so one header line is enough content.
  fs::path file(const std::string& relative) { return dir.write(relative, "row\tcolumn\tsize\n"); }
  fs::path link(const std::string& relative, const fs::path& target) {
    const fs::path at = dir.path() / relative;
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
    return at;
  }
  // The scratch directory may itself lie behind a link, so expected paths are resolved like the
  // reported ones. The file must already exist, as fs::canonical throws otherwise.
  fs::path real(const std::string& relative) { return fs::canonical(dir.path() / relative); }
  // A folder as a command takes it: entered where it leads (by its path as given when it is missing).
  static platform::Location entered(const fs::path& folder) {
    const auto reached = platform::enter_typed_path(folder, nullptr, platform::FinalName::followed);
    return reached && reached->exists ? reached->place : platform::Location::outside(folder);
  }

  // Sorts the result because directories are listed in no fixed order. Repeated paths are kept, so
  // a test can see a file that was reached twice.
  Result<std::vector<fs::path>> walk(const fs::path& start, bool recursive,
                                     const AcceptedExtensions& accepted = {"roro", "tsv", "txt"}) {
    std::vector<FoundInput> found;
    TARVIX_TRY(walk_input_directory(entered(start), recursive, accepted, nullptr, found, core::AnalysisContext{}));
    std::vector<fs::path> candidates;
    for (const FoundInput& input : found) candidates.push_back(input.path);
    std::sort(candidates.begin(), candidates.end());
    return candidates;
  }
  // For walks expected to succeed: a failure is recorded and an empty list returned, so the test
  // goes on to its own comparison.
  std::vector<fs::path> walked(const fs::path& start, bool recursive,
                               const AcceptedExtensions& accepted = {"roro", "tsv", "txt"}) {
    auto found = walk(start, recursive, accepted);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::vector<fs::path>{};
  }

  testing::ScratchDir dir;
};

TEST_F(InputWalk, AcceptsExtensionsWithoutRegardToCase) {
  // `p5`, `.roro` and `p6.roro.` have no usable extension: a lone leading dot begins a hidden
  // name, and a final dot leaves the extension empty. `.plate.roro` does have one. `p4.tsv` is
  // left out because the list below replaces the defaults.
  for (const char* name : {"in/p1.roro", "in/p2.RORO", "in/p3.TXT", "in/p4.tsv", "in/p5", "in/.roro", "in/.plate.roro",
                           "in/p6.roro.", "in/p7.\xff"}) {
    file(name);
  }
  // The byte 0xff is listed as an extension, yet `p7` is not found: an extension that is not valid
  // UTF-8 matches nothing.
  const auto accepted = accepted_extensions(std::vector<std::string>{".RORO", "Txt", "\xff"});
  EXPECT_EQ(walked(dir.path() / "in", false, accepted),
            (std::vector<fs::path>{real("in/.plate.roro"), real("in/p1.roro"), real("in/p2.RORO"), real("in/p3.TXT")}));
}

TEST_F(InputWalk, DescendsOnlyWhenRecursiveAndSkipsWhatIsNotARegularFile) {
  file("in/top.roro");
  file("in/a/b/c/deep.roro");
  fs::create_directories(dir.path() / "in/folder.roro");
  // The folder and the pipe both carry an accepted extension, so they can be left out only by
  // their kind. Opening a pipe for reading could also wait forever, as nothing writes to it.
  ASSERT_EQ(::mkfifo((dir.path() / "in/pipe.roro").c_str(), 0600), 0);
  EXPECT_EQ(walked(dir.path() / "in", false), (std::vector<fs::path>{real("in/top.roro")}));
  EXPECT_EQ(walked(dir.path() / "in", true), (std::vector<fs::path>{real("in/a/b/c/deep.roro"), real("in/top.roro")}));
  // A plain file as the start gives nothing and no error.
  EXPECT_EQ(walked(dir.path() / "in/top.roro", true), std::vector<fs::path>{});
}

TEST_F(InputWalk, FollowsLinksAtTheStartAndBelowToTheirCanonicalFiles) {
  file("data/plate.roro");
  file("data/sub/inner.tsv");
  file("elsewhere/far.txt");
  link("start", dir.path() / "data");
  link("data/linked.roro", dir.path() / "elsewhere/far.txt");  // a link to a file counts as that file
  link("data/more", dir.path() / "elsewhere");                 // a link to a folder is descended into
  // `far.txt` appears twice, once through `linked.roro` and once through the linked folder `more`.
  // The walk does not remove duplicates; discovery does that later.
  EXPECT_EQ(walked(dir.path() / "start", true),
            (std::vector<fs::path>{real("data/plate.roro"), real("data/sub/inner.tsv"), real("elsewhere/far.txt"),
                                   real("elsewhere/far.txt")}));
  // Without recursion the linked folder is not entered, which leaves the single hit through
  // `linked.roro`.
  EXPECT_EQ(walked(dir.path() / "start", false),
            (std::vector<fs::path>{real("data/plate.roro"), real("elsewhere/far.txt")}));
}

TEST_F(InputWalk, EndsWithTheErrorItMeets) {
  file("loop/a/plate.roro");
  // Closes a circle: `loop/a/back` leads to `loop`, which contains `a` again. A recursive walk
  // must end with an error here instead of running on.
  const fs::path back = link("loop/a/back", dir.path() / "loop");
  file("dangling/plate.roro");
  // The folder also holds a good plate, but one broken link fails the whole walk. The error names
  // the link, not the target it lacks.
  const fs::path broken = link("dangling/gone.roro", dir.path() / "nowhere.roro");

  const struct {
    fs::path start;
    bool recursive;
    std::string message;
  } cases[] = {
      {dir.path() / "loop", true, "I/O error at " + back.string() + ": directory traversal failed"},
      {dir.path() / "dangling", false, "I/O error at " + broken.string() + ": No such file or directory"},
      {dir.path() / "missing", false, "I/O error at " + (dir.path() / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto found = walk(c.start, c.recursive);
    ASSERT_FALSE(found) << c.message;
    EXPECT_EQ(found.error().kind(), ErrorKind::Io);
    EXPECT_EQ(found.error().message(), c.message);
  }
  // One level deep, a link back up is never entered, so there is no loop.
  EXPECT_EQ(walked(dir.path() / "loop/a", false), (std::vector<fs::path>{real("loop/a/plate.roro")}));
}

TEST_F(InputWalk, GoesAsDeepAsThePathLengthAllows) {
  fs::path deep = dir.path() / "in";
  // Level 0 creates `in` and the next thousand levels each add a `d`. The step runs once more
  // after the last creation, so `deep` ends one level below the deepest real folder, hence
  // `parent_path()` in the next statement.
  for (int level = 0; level <= 1000; ++level, deep /= "d") ASSERT_TRUE(fs::create_directory(deep)) << level;
  // The stream is a temporary, closed at the end of this statement, so the line is on disk before
  // the walk begins.
  std::ofstream(deep.parent_path() / "bottom.roro") << "row\tcolumn\tsize\n";
  const auto found = walked(dir.path() / "in", true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename(), "bottom.roro");
}

class PlateDiscovery : public InputWalk {
 protected:
  // Enters the request's folders first, in their given order, and passes the locations beside the
  // request. The request is not validated here, which lets a test hand discovery an expression
  // that validation would refuse.
  Result<DiscoveredPlateFiles> discover(const PrepareRequest& request, bool collect_unmatched) {
    std::vector<platform::Location> folders;
    for (const fs::path& folder : request.input) folders.push_back(entered(folder));
    return discover_plate_files(request, collect_unmatched, core::AnalysisContext{cancel, &sink}, nullptr, folders);
  }
  // Collects unmatched files by default, so a test can compare accepted and refused names from a
  // single run.
  DiscoveredPlateFiles discovered(const PrepareRequest& request, bool collect_unmatched = true) {
    auto found = discover(request, collect_unmatched);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *std::move(found) : DiscoveredPlateFiles{};
  }
  ManifestRecord record(const std::string& relative, const char* condition, std::optional<std::string> detail,
                        const char* source_plate, const char* batch, const char* replicate) {
    return ManifestRecord{real(relative), condition, std::move(detail), source_plate, batch, replicate};
  }

  core::CancelFlag cancel;
  // Empty unless a test sets it. It runs inside the sink's callback, during discovery, so a test
  // can act at a chosen event.
  std::function<void(const core::AnalysisEvent&)> on_event;
  testing::RecordingSink sink{[this](const core::AnalysisEvent& event) {
    if (on_event) on_event(event);
  }};
};

TEST_F(PlateDiscovery, PresetsTakeIdentitiesFromTheWholeStem) {
  // Only the final `.roro` is taken off, so the stem is `Amp-10_2.JPG` and the preset sees the
  // image suffix too.
  file("pao/Amp-10_2.JPG.roro");
  file("pao/A-B-7_1.JPG.roro");
  file("pao/Amp-12_2.JPG.roro");
  file("pao/Amp-10_2.jpg.roro");
  PrepareRequest request = folders({dir.path() / "pao"});
  request.filename_preset = FilenamePreset::pao1_batch4;
  auto found = discovered(request);
  // The last hyphen ends the condition, so `A-B-7_1` gives `A-B` and plate `7`. The batch is a
  // constant of the preset and does not come from the name.
  EXPECT_EQ(found.records, (std::vector<ManifestRecord>{record("pao/A-B-7_1.JPG.roro", "A-B", {}, "7", "batch4", "1"),
                                                        record("pao/Amp-10_2.JPG.roro", "Amp", {}, "10", "batch4", "2")}));
  // Lower-case `.jpg` is refused, and so is plate 12, although its name has the same shape as that
  // of plate 10.
  EXPECT_EQ(found.unmatched,
            (std::vector<UnmatchedFile>{
                {real("pao/Amp-10_2.jpg.roro"), "metadata error: ambiguous PAO1 Batch 4 filename: Amp-10_2.jpg"},
                {real("pao/Amp-12_2.JPG.roro"), "metadata error: ambiguous PAO1 Batch 4 filename: Amp-12_2.JPG"}}));

  // This preset takes `jpg` in either case but not `png`. The decimal comma in `0,5` is stored as
  // a point, and the `3` after the plate becomes `Batch3`.
  file("qb/Cond-0,5-P1-3_R1.jpg.roro");
  // A detail made of a space fits the pattern but is empty once trimmed, so it gets a message of
  // its own instead of the ambiguous one.
  file("qb/Cond- -P1-3_R1.JPG.roro");
  file("qb/Cond-x-P1-3_R1.png.roro");
  request = folders({dir.path() / "qb"});
  request.filename_preset = FilenamePreset::quorvane_big;
  found = discovered(request);
  EXPECT_EQ(found.records,
            (std::vector<ManifestRecord>{record("qb/Cond-0,5-P1-3_R1.jpg.roro", "Cond", "0.5", "P1", "Batch3", "R1")}));
  EXPECT_EQ(found.unmatched,
            (std::vector<UnmatchedFile>{
                {real("qb/Cond- -P1-3_R1.JPG.roro"),
                 "metadata error: Quorvane Big filename `Cond- -P1-3_R1.JPG` has an empty `detail` field"},
                {real("qb/Cond-x-P1-3_R1.png.roro"), "metadata error: ambiguous Quorvane Big filename: Cond-x-P1-3_R1.png"}}));
}

TEST_F(PlateDiscovery, TheDefaultGrammarEndsDiscoveryUnlessUnmatchedFilesAreCollected) {
  // The names have five, four and three parts between double underscores. Five include a detail,
  // four leave it out, and three fit neither form.
  file("in/Amp__0.5__P1__B1__R1.roro");
  file("in/Amp__P1__B1__R1.roro");
  file("in/Amp__P1__B1.roro");
  const PrepareRequest request = folders({dir.path() / "in"});
  const auto found = discovered(request);
  EXPECT_EQ(found.records, (std::vector<ManifestRecord>{record("in/Amp__0.5__P1__B1__R1.roro", "Amp", "0.5", "P1", "B1", "R1"),
                                                        record("in/Amp__P1__B1__R1.roro", "Amp", {}, "P1", "B1", "R1")}));
  const std::string reason = "metadata error: expected condition__[detail__]source_plate__batch__replicate, got Amp__P1__B1";
  EXPECT_EQ(found.unmatched, (std::vector<UnmatchedFile>{{real("in/Amp__P1__B1.roro"), reason}}));

  // The same folder without collecting: the reason that was listed beside the file now ends the
  // whole discovery, and the two good records are lost with it.
  const auto failed = discover(request, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), reason);
}

TEST_F(PlateDiscovery, TheUsersExpressionMustSpanTheStemAndFillEveryField) {
  // One name for each outcome: a full match, a missing replicate, extra text in front, an empty
  // detail, and a stem that is not UTF-8.
  for (const char* name : {"in/Amp_P1_B1_R1.roro", "in/Amp_P1_B1.roro", "in/xAmp_P1_B1_R1.roro", "in/Amp-_P2_B1_R1.roro",
                           "in/\xff_P1_B1_R1.roro"}) {
    file(name);
  }
  PrepareRequest request = folders({dir.path() / "in"});
  // Detail and replicate are both optional in the pattern, but only detail may be absent from a
  // record. `Amp-` captures an empty detail, which is stored as none, while `Amp_P1_B1` matches
  // and is then refused for its missing replicate.
  request.filename_regex = R"((?P<condition>[A-Z][a-z]+)(?:-(?P<detail>\d*))?_(?P<source_plate>P\d)_(?P<batch>B\d)(?:_(?P<replicate>R\d))?)";
  const auto found = discovered(request);
  EXPECT_EQ(found.records, (std::vector<ManifestRecord>{record("in/Amp-_P2_B1_R1.roro", "Amp", {}, "P2", "B1", "R1"),
                                                        record("in/Amp_P1_B1_R1.roro", "Amp", {}, "P1", "B1", "R1")}));
  EXPECT_EQ(found.unmatched,
            (std::vector<UnmatchedFile>{
                {real("in/Amp_P1_B1.roro"), "metadata error: filename `Amp_P1_B1` has missing capture `replicate`"},
                {real("in/xAmp_P1_B1_R1.roro"), "metadata error: filename did not completely match regex: xAmp_P1_B1_R1"},
                {real("in/\xff_P1_B1_R1.roro"),
                 "metadata error: filename is not UTF-8: " + fs::canonical(dir.path()).string() + "/in/$'\\xff'_P1_B1_R1.roro"}}));
}

TEST_F(PlateDiscovery, AnExpressionThatSkippedValidationFailsEveryFileAlike) {
  file("in/a.roro");
  file("in/b.roro");
  const struct {
    const char* pattern;
    const char* reason;
  } cases[] = {
      {"(?P<condition>a", "invalid configuration: invalid filename regex: missing ): (?P<condition>a"},
      {"(?P<condition>.)(?P<source_plate>.)(?P<batch>.)",
       "invalid configuration: filename regex lacks required named capture `replicate`"},
  };
  // Discovery itself succeeds and repeats the fault as the reason for each file. In the second
  // case the missing capture is reported, although the one-letter stems could not match three
  // characters anyway.
  for (const auto& c : cases) {
    PrepareRequest request = folders({dir.path() / "in"});
    request.filename_regex = c.pattern;
    const auto found = discovered(request);
    EXPECT_TRUE(found.records.empty());
    EXPECT_EQ(found.unmatched,
              (std::vector<UnmatchedFile>{{real("in/a.roro"), c.reason}, {real("in/b.roro"), c.reason}}));
  }
}

// A name that a backtracking engine would try in 2^240 ways before giving up.
TEST_F(PlateDiscovery, AHostileExpressionOnLongNamesGivesItsAnswer) {
  // With `.roro` the name is 246 bytes long, within the usual limit of 255. The stem has no
  // underscore, so no way of splitting the run of letters can match.
  const std::string stem = std::string(240, 'a') + "!";
  file("in/" + stem + ".roro");
  PrepareRequest request = folders({dir.path() / "in"});
  request.filename_regex = R"((?P<condition>(a+)+)_(?P<source_plate>\d)_(?P<batch>\d)_(?P<replicate>\d))";
  const auto found = discovered(request);
  ASSERT_EQ(found.unmatched.size(), 1u);
  EXPECT_EQ(found.unmatched[0].reason, "metadata error: filename did not completely match regex: " + stem);
}

TEST_F(PlateDiscovery, ListsEachFileOnceInPathOrderWhateverTheFoldersGiven) {
  file("b/Amp__P2__B1__R1.roro");
  file("a/Amp__P1__B1__R1.roro");
  // Ends in `.tsv`, so the extension list below leaves it out even though `.roro` occurs inside
  // the name.
  file("a/Amp__P1__B1__R1.roro.tsv");
  file("a-c/Amp__P3__B1__R1.roro");
  // A second name for the plate in `a`; resolved to its target, it must not add a fourth record.
  link("b/again.roro", dir.path() / "a/Amp__P1__B1__R1.roro");
  // The folders overlap and are out of order: the scratch root contains the other three, so each
  // plate is reached at least twice.
  PrepareRequest request = folders({dir.path() / "b", dir.path() / "a-c", dir.path(), dir.path() / "a"});
  request.recursive = true;
  request.extension = {"roro"};
  const auto found = discovered(request, false);
  std::vector<fs::path> paths;
  for (const auto& r : found.records) paths.push_back(r.path);
  // "a/..." before "a-c/...": components compare, not whole texts.
  EXPECT_EQ(paths, (std::vector<fs::path>{real("a/Amp__P1__B1__R1.roro"), real("a-c/Amp__P3__B1__R1.roro"),
                                          real("b/Amp__P2__B1__R1.roro")}));
  const auto lines = sink.lines();
  // Stops here if there are too few events, since stepping three back from the end of a shorter
  // list would be undefined.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "Started discover_files 0");
  // The totals are 3, so input files are validated after duplicates have been dropped.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Started validate_input_files 0/3", "Advanced validate_input_files 3/3",
                                      "Finished validate_input_files 3/3"}));
}

TEST_F(PlateDiscovery, StopsWhenCancelled) {
  file("in/Amp__P1__B1__R1.roro");
  on_event = [this](const core::AnalysisEvent& event) {
    // The flag goes up as soon as a stage reports its start, so discovery has to notice it while
    // already running.
    if (std::holds_alternative<core::AnalysisEvent::Started>(event.value)) cancel.raise();
  };
  // Collecting unmatched files does not soften this: cancellation comes back as an error, not as a
  // partial list.
  const auto found = discover(folders({dir.path() / "in"}), true);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace plate_discovery_test
}  // namespace tarvix::project
