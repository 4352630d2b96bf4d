// The three single-file exports against the project's operation lock held by another process.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "project/export/legacy_score_export.hpp"
#include "project/export/table_export.hpp"
#include "project/export/wide_profile_export.hpp"
#include "project/runtime/runtime_status.hpp"
#include "tests/project/export/export_project.hpp"
#include "tests/project/runtime/driver_process.hpp"
#include "tests/support/opened_project.hpp"

namespace tarvix::project {
namespace export_lock_test {
namespace {

namespace fs = std::filesystem;

// Runs the table, legacy score and profile exports twice against one committed project, first
// beside a shared holder of the operation lock and then while a second process holds it for a
// mutation. The same three callables serve both rounds, so a difference in outcome comes from the
// lock and not from the arguments. Scores and profiles are written before commit_all, because the
// commit puts placeholders where a registered record is absent.
TEST(SingleFileExports, AreRefusedWhileAMutationHoldsTheLockAndRunBesideSharedHolders) {
  testing_support::ExportProject project;
  project.write_scores(Branch::original, {});
  project.write_profiles(Branch::original, {});
  project.commit_all();
  const fs::path exports = project.root() / "exports";
  const struct {
    const char* name;
    std::function<Result<void>(const fs::path&)> run;
  } exports_of[] = {
      {"table.csv",
       [&](const fs::path& output) {
         return export_table(project.resolved(), "scores/original-coordinate-scores.tarvixt", output, false);
       }},
      {"scores.csv", [&](const fs::path& output) { return export_legacy_scores(tarvix::testing::opened_root(project.root()), Branch::original, output, false); }},
      {"wide.tsv",
       [&](const fs::path& output) { return export_profiles(tarvix::testing::opened_root(project.root()), Branch::original, false, false, output, false); }},
  };

  {
    // The shared hold ends with this block, before the driver below starts a stage that needs the
    // lock for itself.
    auto reader = acquire_export_read_lock(tarvix::testing::opened_root(project.root()));
    ASSERT_TRUE(reader);
    for (const auto& e : exports_of) {
      const auto result = e.run(exports / "shared" / e.name);
      EXPECT_TRUE(result) << e.name << ": " << result.error().message();
    }
  }

  const fs::path ready = project.scratch.path() / "ready";
  tarvix::testing::DriverProcess holder(project.root(), {"start:score", "mark:" + ready.string(), "hold"},
                                        project.scratch.path() / "holder.err");
  // The driver marks `ready` after its score stage has begun; an export tried before that mark
  // could still find the lock free.
  ASSERT_TRUE(holder.wait_for(ready));
  for (const auto& e : exports_of) {
    const auto result = e.run(exports / "held" / e.name);
    ASSERT_FALSE(result) << e.name;
    EXPECT_EQ(result.error().message(), "invalid configuration: wait for the active project operation before exporting")
        << e.name;
  }
  // Refusal comes before any output folder is made, so the parent that the three outputs would
  // share is absent.
  EXPECT_FALSE(fs::exists(exports / "held"));
  holder.kill_now();
}

}  // namespace
}  // namespace export_lock_test
}  // namespace tarvix::project
