#include "project/read_model/export_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "project/persistence/artifact_registry.hpp"
#include "project/persistence/project_file.hpp"
#include "project/read_model/export_source_readiness.hpp"
#include "project/runtime/operation_context.hpp"
#include "tests/project/persistence/persistence_test_support.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace export_policy_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::ScratchDir;

const std::string kRefused = "invalid configuration: export outside the project or inside its exports/ directory";
const std::string kDotDot = "invalid configuration: export paths must not contain '..'";

class ExportPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(scratch.path());
    root = base / "project";
    outside = base / "outside";
    for (const char* folder : {"project/exports", "project/scores", "outside"}) fs::create_directories(base / folder);
    fs::create_directory_symlink(root / "scores", outside / "into-scores");
    fs::create_directory_symlink(outside, root / "exports" / "out");
    fs::create_directory_symlink(root, base / "root-link");
    fs::create_directory_symlink(outside, base / "outside-link");
    fs::create_directory_symlink(outside, root / "scores/away");
    fs::create_directory_symlink(root / "exports", outside / "to-exports");
    fs::create_symlink(root / "exports/linked.csv", outside / "link-into-exports");
  }

  ScratchDir scratch;
  fs::path base;
  fs::path root;
  fs::path outside;
};

TEST_F(ExportPolicy, AcceptsOutsideTheProjectAndStrictlyInsideItsExportsFolder) {
  const struct {
    fs::path requested;
    fs::path resolved;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {root / "exports/table.csv", root / "exports/table.csv", ""},
      {root / "exports/a/b/table.csv", root / "exports/a/b/table.csv", ""},
      {root / "exports/./a//table.csv", root / "exports/a/table.csv", ""},
      {outside / "table.csv", outside / "table.csv", ""},
      {outside / "new/deeper/table.csv", outside / "new/deeper/table.csv", ""},
      {root / "exports/out/table.csv", outside / "table.csv", ""},  // a link in exports leading out
      {outside / "to-exports/a/table.csv", root / "exports/a/table.csv", ""},  // a link from outside into exports
      {outside / "link-into-exports", outside / "link-into-exports", ""},     // itself a link into exports
      {root / "exports", {}, kRefused},
      {root / "exports/", {}, kRefused},
      {root, {}, kRefused},
      {root / "scores/table.csv", {}, kRefused},
      {root / "qc/new/table.csv", {}, kRefused},
      {root / "exports-old/table.csv", {}, kRefused},
      {outside / "into-scores/table.csv", {}, kRefused},  // a link from outside into the project
      {outside / "into-scores", {}, kRefused},
      // A destination that is itself a link stays the link, so that it is examined as one.
      {base / "outside-link", base / "outside-link", ""},
      {root / "scores/away", {}, kRefused},  // leads out, but what would be written is in scores
      {outside / "../outside/table.csv", {}, kDotDot},
      {root / "exports/a/../table.csv", {}, kDotDot},
      {"", {}, "serialization error: cannot make an empty path absolute"},
  };
  for (const auto& c : cases) {
    for (const fs::path& project_root : {root, base / "root-link"}) {
      const auto resolved = resolve_export_destination(tarvix::testing::opened_root(project_root), c.requested);
      if (c.resolved.empty()) {
        ASSERT_FALSE(resolved) << c.requested;
        EXPECT_EQ(resolved.error().message(), c.error) << c.requested;
      } else {
        ASSERT_TRUE(resolved) << c.requested << ": " << resolved.error().message();
        EXPECT_EQ(*resolved, c.resolved) << c.requested;
      }
    }
  }
  // The checks create nothing.
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(root / "exports/a"));
}

// An "exports" that leads to the root, into a folder the program writes its records into (".tarvix"
// and "provenance" with every folder beneath them), to a folder holding one or beneath one serves no
// export, and says so; one leading to a folder of its own inside the project or outside serves. The
// hold judges every folder reached on the way, by identity, whatever spelling leads there.
TEST_F(ExportPolicy, AnExportsFolderLinkedToTheProjectsRecordsServesNoExport) {
  for (const char* folder : {"project/.tarvix/runtime/transactions", "project/provenance", "project/store/qc",
                             "project/shared", "project/qc-copy"})
    fs::create_directories(base / folder);
  fs::create_directory_symlink("store/qc", root / "qc");
  fs::rename(root / "exports", root / "exports-plain");
  const auto opened = tarvix::testing::opened_root(root);
  const struct {
    const char* link;
    bool serves;
  } cases[] = {
      {".", false},       {"provenance", false}, {".tarvix", false},       {".tarvix/runtime", false},
      {".tarvix/runtime/transactions", false},   {"scores", false},        {"store", false},
      {"qc", false},      {"store/qc", false},   {"exports-plain", true},  {"shared", true},
      {"../outside", true},  {"..", false},  // the folder holding the project
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_directory_symlink(c.link, root / "exports");
    const auto entered = enter_export_destination(opened, root / "exports/sub/table.csv");
    EXPECT_EQ(entered.has_value(), c.serves);
    if (entered) {
      EXPECT_TRUE(hold_export_folder(opened, entered->place.parent_path()));
    } else {
      EXPECT_TRUE(entered.error().message().starts_with(kRefused + "; the project's exports/ leads to the project "
                                                                   "root, to a folder its records live in"))
          << entered.error().message();
    }
    fs::remove(root / "exports");
  }
  EXPECT_FALSE(fs::exists(outside / "sub"));  // the hold made it and took it back, empty
  // That folder, named without "exports", is a destination like any other outside; named through
  // "exports", whatever spelling reaches the project, or from the current folder, it is refused.
  fs::create_directory_symlink("..", root / "exports");
  EXPECT_TRUE(enter_export_destination(opened, base / "table.csv"));
  // Reached through it by a link on the way, or a destination that is itself a link through it.
  for (const fs::path& through : {root / "exports/table.csv", base / "root-link/exports/sub/table.csv",
                                  base / "root-link/./exports/table.csv", outside / "to-exports/table.csv",
                                  outside / "link-into-exports"})
    EXPECT_FALSE(enter_export_destination(opened, through)) << through;
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  const auto relative_through = enter_export_destination(opened, "exports/table.csv");
  fs::current_path(base);
  const auto relative_beside = enter_export_destination(opened, "table.csv");
  fs::current_path(previous);
  EXPECT_FALSE(relative_through);
  EXPECT_TRUE(relative_beside);
  fs::remove(root / "exports");
  // A records folder held by its path, from the file system's root, is refused by the hold before
  // anything is made in it.
  const auto held = hold_export_folder(opened, platform::Location::outside(root / ".tarvix/runtime/new"));
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message().find("is the project root or a folder its records live in"), std::string::npos)
      << held.error().message();
  EXPECT_FALSE(fs::exists(root / ".tarvix/runtime/new"));
}

// The check answers from one walk; a folder on the way swapped for a link after it (into the records,
// or out of the project) fails the hold, and nothing is made where the link leads.
TEST_F(ExportPolicy, AFolderSwappedForALinkAfterTheCheckFailsTheHold) {
  const auto opened = tarvix::testing::opened_root(root);
  for (const fs::path& target : {root / "scores", outside}) {
    SCOPED_TRACE(target);
    fs::create_directories(root / "exports/sub");
    const auto entered = enter_export_destination(opened, root / "exports/sub/deeper/table.csv");
    ASSERT_TRUE(entered) << entered.error().message();
    fs::remove(root / "exports/sub");
    fs::create_directory_symlink(target, root / "exports/sub");
    EXPECT_FALSE(hold_export_folder(opened, entered->place.parent_path()));
    EXPECT_FALSE(fs::exists(target / "deeper"));
    fs::remove(root / "exports/sub");
  }
}

TEST_F(ExportPolicy, ARelativePathIsJudgedFromTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(root / "exports");
  const auto inside = resolve_export_destination(tarvix::testing::opened_root(root), "table.csv");
  fs::current_path(root / "scores");
  const auto refused = resolve_export_destination(tarvix::testing::opened_root(root), "table.csv");
  fs::current_path(previous);
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, root / "exports/table.csv");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kRefused);
}

TEST_F(ExportPolicy, SourceReadinessNeedsAnIdleProjectAndACompleteOwningStage) {
  ASSERT_TRUE(write_project_config_file(tarvix::testing::opened_root(root), testing_support::project_of(core::AnalysisProfile::scientific_v1)));
  const ResolvedProject project = testing::opened_project(root);
  const auto ready = check_export_source_ready(project.root, ArtifactKind::ProjectFile);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->shown(), root / "tarvix.json");
  EXPECT_NE(ready->folder(), nullptr) << "a project file is read beneath the project's handle";
  const auto stale = check_export_source_ready(project.root, ArtifactId(ArtifactKind::CoordinateScores, Branch::curated));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "invalid configuration: score must be complete and current before exporting");

  // A running operation is reported before any stage problem.
  auto operation = start_operation(tarvix::testing::opened_root(root), "p", "r", ProjectCommand::normalize, {});
  ASSERT_TRUE(operation) << operation.error().message();
  for (const ArtifactId record : {ArtifactId(ArtifactKind::ProjectFile), ArtifactId(ArtifactKind::ImportedCache)}) {
    const auto busy = check_export_source_ready(project.root, record);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "invalid configuration: wait for the active project operation before exporting");
  }
}

}  // namespace
}  // namespace export_policy_test
}  // namespace tarvix::project
