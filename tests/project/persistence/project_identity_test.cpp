/*
 * Pins the two digests that name a project: an id taken from the path its folder was opened by,
 * and a revision taken from the contents of its record files. Tests start from the folder that
 * SetUp builds in a scratch directory, change files on disk and compute again, so a value kept in
 * a variable stands for the state before the change. Expected digests are built from the exact
 * byte layout instead of being stored as constants. The last tests cover records that cannot be
 * hashed and the three lineage sources, which must all be present.
 */
#include "project/persistence/project_identity.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/analysis/hashing.hpp"
#include "platform/open_folder.hpp"
#include "platform/sha256.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/shell_output.hpp"

namespace tarvix::project {
namespace project_identity_test {
namespace {

namespace fs = std::filesystem;

using testing::shell_output;
using testing::system_sha256;

class ProjectIdentity : public ::testing::Test {
 protected:
  // A fresh project as creation leaves it: the project file and three empty input records.
  void SetUp() override {
    root = dir.path() / "project";
    dir.write("project/tarvix.json", R"({"phenotype":"size","profile":"quorvane_compatible_v1"})");
    // The newline counts: RevisionFollowsRecordContentOnly later writes these same bytes again and
    // expects the old revision back.
    for (const char* record : {"inputs/plates.json", "inputs/gene-map.json", "inputs/clusters.json"})
      dir.write(fs::path("project") / record, "[]\n");
  }
  // Opens the folder anew on each call, so the result reflects what is on disk at that moment. A
  // failure is recorded without stopping the test, because a fatal assertion cannot be used in a
  // function that returns a value; the caller then gets an empty string.
  std::string revision() const {
    const auto computed = compute_project_revision(tarvix::testing::opened_root(root));
    EXPECT_TRUE(computed) << computed.error().message();
    return computed ? *computed : std::string();
  }
  testing::ScratchDir dir;
  fs::path root;
};

TEST_F(ProjectIdentity, IdDigestsTheRootPathAsGiven) {
  // printf turns \000 into a NUL between the tag and the path and adds no newline. sha256sum
  // prints the digest followed by a file name, so only the first 64 characters, the hex digits,
  // are kept.
  const std::string expected = shell_output("printf 'tarvix-project-v1\\000%s' '" + root.string() + "' | sha256sum").substr(0, 64);
  const platform::OpenFolder folder = tarvix::testing::opened_root(root);
  EXPECT_EQ(compute_project_id(folder), expected);
  // The same folder opened by another spelling of its path is another id.
  const auto slashed = platform::OpenFolder::open(root.string() + "/");
  ASSERT_TRUE(slashed);
  // Equal identities show that both handles reach one folder, so the differing ids below can come
  // only from the trailing slash.
  EXPECT_EQ(slashed->identity(), folder.identity());
  EXPECT_NE(compute_project_id(*slashed), compute_project_id(folder));
}

TEST_F(ProjectIdentity, RevisionCoversPresentRecordsInFixedOrder) {
  // A score manifest is the only stage manifest: it enters after the four fixed records.
  dir.write("project/provenance/score.json", "{}");
  // Layout of the hashed text: the tag and a NUL, then for each record its relative name, a NUL,
  // its hex digest and a NUL. The NULs are appended as single characters because a C string
  // literal would end at the first one.
  std::string fed = "tarvix-project-revision-v1";
  fed += '\0';
  for (const char* record : {"tarvix.json", "inputs/plates.json", "inputs/gene-map.json", "inputs/clusters.json",
                             "provenance/score.json"}) {
    fed += record;
    fed += '\0';
    fed += system_sha256(root / record);
    fed += '\0';
  }
  EXPECT_EQ(revision(), platform::sha256_hex(fed));
}

TEST_F(ProjectIdentity, RecordsNotedAsReplacedGiveTheRevisionOfWhatIsThereNow) {
  dir.write("project/provenance/score.json", "{}");
  // Hashed before the two writes below, so the later changes have to reach this object through
  // note_replaced.
  auto records = hash_revision_records(tarvix::testing::opened_root(root));
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_EQ(records->revision(), revision());

  // A manifest that was missing takes its place in the order, before one that was there; a record
  // that was there takes its new content.
  const std::string manifest = R"({"stage":"normalize"})";
  dir.write("project/provenance/normalize.json", manifest);
  records->note_replaced("provenance/normalize.json", platform::sha256_hex(manifest));
  dir.write("project/inputs/plates.json", "[ ]\n");
  records->note_replaced("inputs/plates.json", system_sha256(root / "inputs/plates.json"));
  EXPECT_EQ(records->revision(), revision());
}

TEST_F(ProjectIdentity, MovingTheFolderKeepsTheRevisionAndChangesTheId) {
  const std::string before = revision();
  const std::string id_before = compute_project_id(tarvix::testing::opened_root(root));
  const fs::path moved = dir.path() / "moved";
  fs::rename(root, moved);
  // The revision holds names relative to the root, so a rename leaves it alone, while the id
  // follows the full path.
  EXPECT_EQ(compute_project_revision(tarvix::testing::opened_root(moved)), before);
  EXPECT_NE(compute_project_id(tarvix::testing::opened_root(moved)), id_before);
}

TEST_F(ProjectIdentity, RevisionFollowsRecordContentOnly) {
  const std::string before = revision();
  // A missing clusters.json is not an error: the revision is still computed, only without that
  // entry.
  fs::remove(root / "inputs/clusters.json");
  const std::string without_clusters = revision();
  EXPECT_NE(without_clusters, before);
  dir.write("project/inputs/clusters.json", "[]\n");
  EXPECT_EQ(revision(), before);
  dir.write("project/inputs/plates.json", "[]\n");  // rewritten, same bytes
  dir.write("project/artifacts/imported.tarvix", "not a revision record");
  EXPECT_EQ(revision(), before);
  // Still an empty JSON array, but one byte longer: the bytes are hashed, not the parsed value.
  dir.write("project/inputs/plates.json", "[ ]\n");
  EXPECT_NE(revision(), before);
}

TEST_F(ProjectIdentity, ARecordThatCannotBeHashedFailsTheRevision) {
  fs::remove(root / "tarvix.json");
  // A directory takes the record's name, so the record is present but has no content to read.
  fs::create_directory(root / "tarvix.json");
  const auto directory = compute_project_revision(tarvix::testing::opened_root(root));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ErrorKind::Io);
  EXPECT_EQ(directory.error().path(), (root / "tarvix.json").native());

  // A FIFO is refused without waiting for a writer.
  fs::remove(root / "tarvix.json");
  ASSERT_EQ(::mkfifo((root / "tarvix.json").c_str(), 0600), 0);
  const auto fifo = compute_project_revision(tarvix::testing::opened_root(root));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "parse error at " + (root / "tarvix.json").string() + ": not a regular file");
}

TEST_F(ProjectIdentity, LineageSourcesAreHashedInOrderAndAllRequired) {
  dir.write("project/artifacts/original-normalized.tarvix", "normalized");
  dir.write("project/qc/original-summary.tarvixb", "qc");
  // Two of the three sources exist at this point, so the path in the error must be that of the
  // absent one.
  const auto missing = hash_original_lineage_sources(tarvix::testing::opened_root(root));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().path(), (root / "artifacts/imported.tarvix").native());

  dir.write("project/artifacts/imported.tarvix", "imported");
  const auto hashes = hash_original_lineage_sources(tarvix::testing::opened_root(root));
  ASSERT_TRUE(hashes) << hashes.error().message();
  EXPECT_EQ(hashes->imported_path.shown(), root / "artifacts/imported.tarvix");
  EXPECT_EQ(hashes->normalized_path.shown(), root / "artifacts/original-normalized.tarvix");
  EXPECT_EQ(hashes->qc_summary_path.shown(), root / "qc/original-summary.tarvixb");
  EXPECT_EQ(hashes->imported_hash, system_sha256(hashes->imported_path.shown()));
  EXPECT_EQ(hashes->normalized_hash, system_sha256(hashes->normalized_path.shown()));
  EXPECT_EQ(hashes->qc_summary_hash, system_sha256(hashes->qc_summary_path.shown()));
}

}  // namespace
}  // namespace project_identity_test
}  // namespace tarvix::project
