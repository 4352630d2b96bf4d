// A command judges the project as it is once it holds the operation lock: another command that
// commits while the first waits for the lock is seen, never undone and never misreported.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/door_testing.hpp"
#include "tests/project/stages/normalized_sample_project.hpp"
#include "tests/cli/big/forked_command.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace tarvix::cli::big {
namespace judged_under_lock_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ForkedCommand;
using tarvix::testing::ForkedEnd;
using tarvix::testing::run_tarvix;

// Forks `words`, holds it the first time it reaches `point` ("lock": right before it takes its first
// lock), runs `meanwhile`, then lets it go.
ForkedEnd held_at(std::string_view point, std::vector<std::string> words, const fs::path& folder,
                  const std::function<void()>& meanwhile) {
  const fs::path paused = folder / "paused", go = folder / "go";
  ForkedCommand held(std::move(words), [&] {
    platform::set_door_call_pause_for_testing([&, point](std::string_view call, const std::string&) {
      if (call != point || fs::exists(go)) return;
      std::ofstream(paused).put('x');
      while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }, folder);
  EXPECT_TRUE(tarvix::testing::wait_until([&] { return fs::exists(paused) || held.ended(); }));
  EXPECT_TRUE(fs::exists(paused));
  meanwhile();
  std::ofstream(go).put('x');
  return held.wait();
}

// The hexadecimal value of `"key": "..."` in a JSON text, the last one when it appears more than once.
std::string last_text_field(const std::string& json, const std::string& key) {
  const std::regex field("\"" + key + "\": ?\"([0-9a-f]*)\"");
  std::string found;
  for (auto match = std::sregex_iterator(json.begin(), json.end(), field); match != std::sregex_iterator(); ++match)
    found = (*match)[1];
  return found;
}

class JudgedUnderLockDeathTest : public ::testing::Test {
 protected:
  // A fresh project named `name` in the scratch folder, and a folder beside it for the pause's marks.
  std::string fresh_project(std::string_view name) {
    const fs::path project = scratch.path() / name;
    fs::create_directories(marks(name));
    EXPECT_EQ(run_tarvix({"big", "init", project.string(), "--phenotype", "size"}).code, 0);
    return project.string();
  }
  fs::path marks(std::string_view name) const { return scratch.path() / (std::string(name) + "-marks"); }

  tarvix::testing::ScratchDir scratch;
};

// Another change overtakes a `big profile` change held before its lock, or held between the reads its
// draft is built from and the revision that draft carries: the draft is refused rather than written
// over the other change.
TEST_F(JudgedUnderLockDeathTest, AReviewedChangeOvertakenBeforeItsLockIsRefusedAndTheOtherChangeStays) {
  for (const std::string_view point : {"lock", "project-settings-read"}) {
    SCOPED_TRACE(point);
    const std::string project = fresh_project(point);
    const ForkedEnd first = held_at(
        point, {"big", "profile", project, "--minimum-experimental-replicates", "2"}, marks(point), [&] {
          const auto second = run_tarvix({"big", "profile", project, "--minimum-z-coverage-percent", "50"});
          EXPECT_EQ(second.code, 0) << second.err;
        });
    EXPECT_EQ(first.code, 1) << first.err;
    EXPECT_NE(first.err.find("invalid configuration: draft is based on project revision "), std::string::npos)
        << first.err;
    const std::string now = run_tarvix({"big", "profile", project}).out;
    EXPECT_NE(now.find("\"minimum_z_coverage_percent\": 50"), std::string::npos) << now;
    EXPECT_NE(now.find("\"minimum_experimental_replicates\": 1"), std::string::npos) << now;
  }
}

TEST_F(JudgedUnderLockDeathTest, ARunWithNothingToDoReportsTheRevisionStatusThenShows) {
  const std::string root = fresh_project("P");
  const ForkedEnd run = held_at("lock", {"--output-format", "jsonl", "big", "run", root}, marks("P"), [&] {
    EXPECT_EQ(run_tarvix({"big", "profile", root, "--minimum-z-coverage-percent", "50"}).code, 0);
  });
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string status = last_text_field(run_tarvix({"big", "status", root, "--json"}).out, "revision");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(last_text_field(run.out, "revision_before"), status);
  EXPECT_EQ(last_text_field(run.out, "revision_after"), status);
  EXPECT_EQ(last_text_field(run.out, "revision"), status);
}

// A decision the user saves while a forced review runs, between the review's read of the blank and its
// write, is the user's: it is kept, saved by a rename or written in place, and the review says so.
TEST_F(JudgedUnderLockDeathTest, AForcedReviewKeepsADecisionSavedWhileItRuns) {
  const fs::path project = scratch.path() / "P";
  project::testing_support::NormalizedSampleProject::copy_to(project);
  ASSERT_EQ(run_tarvix({"big", "thresholds", project.string()}).code, 0);
  const fs::path decision = project / "qc/thresholds.json";
  const std::string saved = "{\"mean_p_min\": 0.25}\n", canonical = fs::canonical(project).string();
  const std::function<void()> saves[] = {
      [&] {
        std::ofstream(scratch.path() / "saved.json") << saved;
        fs::rename(scratch.path() / "saved.json", decision);
      },
      [&] { std::ofstream(decision, std::ios::trunc) << saved; },
  };
  for (std::size_t way = 0; way < std::size(saves); ++way) {
    SCOPED_TRACE(way);
    std::ofstream(decision, std::ios::trunc) << "{}\n";
    const std::string name = "save-" + std::to_string(way);
    fs::create_directories(marks(name));
    const ForkedEnd review = held_at("blank-decision-read", {"--force", "big", "thresholds", project.string()},
                                     marks(name), saves[way]);
    EXPECT_EQ(review.code, 0) << review.err;
    EXPECT_EQ(review.out, "suggestions: " + canonical + "/qc/threshold-suggestions.tarvixt\nQC summary and component "
                          "states: " + canonical + "/qc/original-summary.tarvixb\n" + canonical +
                          "/qc/thresholds.json was written while the review ran and is kept, not "
                          "replaced; approve it with tarvix --force big thresholds '" + canonical + "' --apply '" +
                          canonical + "/qc/thresholds.json'\n");
    EXPECT_EQ(tarvix::testing::read_whole_file(decision), saved);
  }
}

}  // namespace
}  // namespace judged_under_lock_test
}  // namespace tarvix::cli::big
