#include "project/runtime/transaction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/door_testing.hpp"
#include "platform/files.hpp"
#include "platform/write_journal.hpp"
#include "project/runtime/runtime_folder.hpp"
#include "tests/project/runtime/project_tree.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace transaction_test {
namespace {

namespace fs = std::filesystem;
using testing::picture_project;
using testing::ScratchDir;

const std::string kId(64, 'a');

std::string scratch_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs every test twice: with hard-link backups and with the copy fallback forced.
class Transactions : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    platform::force_backup_copies_for_testing(GetParam());
    testing::write_sample_project(root());
    folder_.emplace(tarvix::testing::opened_root(root()));
  }
  void TearDown() override { platform::force_backup_copies_for_testing(false); }

  const fs::path& root() const { return scratch_.path(); }
  // The project's handle, opened once as a command opens it.
  const platform::OpenFolder& folder() const { return *folder_; }
  platform::Location transaction_place(const std::string& id = kId) const {
    return transaction_directory(folder(), id);
  }
  fs::path transaction_dir(const std::string& id = kId) const { return transaction_place(id).shown(); }
  fs::path transactions() const { return root() / transactions_folder(); }
  void write(const std::string& relative, const std::string& text) const {
    ASSERT_TRUE(platform::write_file_atomically(platform::Location::outside((root() / relative).native()), text));
  }
  std::string read(const std::string& relative) const { return scratch_.read(relative); }

  // Changes the sample project the way an operation does: replaces, deletes and creates files beneath
  // the project's handle, each change entered in the open transaction's change journal before it is made.
  void change_project() const {
    ASSERT_TRUE(platform::write_file_atomically(folder() / "tarvix.json", "{\"phenotype\":\"changed\"}"));
    ASSERT_FALSE(platform::note_removal_beneath(folder() / "a/b"));
    fs::remove(root() / "a/b");
    ASSERT_TRUE(platform::write_file_atomically(folder() / "new/folder/created.json", "created"));
    ASSERT_TRUE(platform::write_file_atomically(folder() / "qc/deep/also-new", "x"));
  }

 private:
  ScratchDir scratch_;
  std::optional<platform::OpenFolder> folder_;
};

INSTANTIATE_TEST_SUITE_P(Backups, Transactions, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Copied" : "Linked"; });

TEST_P(Transactions, TheBaselineHoldsProjectFilesInComponentOrder) {
  write(".tarvix/runtime/active.json", "{}");
  write("sub/.tarvix/hidden", "x");
  write("sub/.tarvix-not/visible", "x");
  fs::create_directories(root() / "sub/other/.tarvix");
  write("sub/other/.tarvix/x", "y");
  std::ofstream(root() / "sub/.tarvix-file") << "z";
  fs::create_directories(root() / "empty/dir");
  fs::create_symlink(root() / "a-b", root() / "link-to-file");
  fs::create_directory_symlink(root() / "a", root() / "link-to-dir");
  write("sub/.tarvix-x", "kept");

  auto transaction = begin_operation_transaction(folder(), kId);
  ASSERT_TRUE(transaction) << transaction.error().message();
  const std::vector<std::string> expected = {
      "a/b", "a-b", "inputs/plates.json", "qc/deep/table.tarvixt", "sub/.tarvix-file", "sub/.tarvix-not/visible",
      "sub/.tarvix-x", "tarvix.json"};
  EXPECT_EQ(transaction->manifest().baseline_files, expected);
  std::string manifest = "{\n  \"protocol_version\": 1,\n  \"operation_id\": \"" + kId + "\",\n  \"baseline_files\": [\n";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    manifest += "    \"" + expected[i] + (i + 1 < expected.size() ? "\",\n" : "\"\n");
  }
  manifest += "  ]\n}";
  EXPECT_EQ(scratch_read(transaction_dir() / "transaction.json"), manifest);
  EXPECT_EQ(*parse_transaction_manifest(manifest), transaction->manifest());
  for (const auto& relative : expected) {
    struct stat original {}, backup {};
    ASSERT_EQ(::stat((root() / relative).c_str(), &original), 0);
    ASSERT_EQ(::stat((transaction_dir() / "backup" / relative).c_str(), &backup), 0) << relative;
    EXPECT_EQ(original.st_ino == backup.st_ino, !GetParam()) << relative;
    EXPECT_EQ(original.st_mtim.tv_nsec, backup.st_mtim.tv_nsec) << relative;
  }
  ASSERT_TRUE(commit_operation_transaction(std::move(*transaction)));
  EXPECT_FALSE(fs::exists(transaction_dir()));
  EXPECT_TRUE(fs::is_empty(transactions()));
}

TEST_P(Transactions, AProjectOfOnlyRuntimeFilesHasAnEmptyBaseline) {
  ScratchDir empty;
  fs::create_directories(empty.path() / ".tarvix/runtime");
  const auto empty_folder = tarvix::testing::opened_root(empty.path());
  auto transaction = begin_operation_transaction(empty_folder, kId);
  ASSERT_TRUE(transaction);
  EXPECT_NE(empty.read(".tarvix/runtime/transactions/" + kId + "/transaction.json").find("\"baseline_files\": []\n}"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty((transaction_directory(empty_folder, kId) / "backup").shown()));
}

TEST_P(Transactions, AnOpeningThatFailsLeavesNoTransactionBehind) {
  write(std::string("bad-\xff-name"), "x");
  const auto before = picture_project(root());
  auto transaction = begin_operation_transaction(folder(), kId);
  ASSERT_FALSE(transaction);
  EXPECT_EQ(transaction.error().message(), "serialization error: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(transaction_dir()));
  EXPECT_EQ(picture_project(root()), before);
}

// A project file swapped for a link to an outside file between the listing and its backup is refused
// before a backup could vouch for the link: the opening fails naming it, and leaves nothing behind.
TEST_P(Transactions, AProjectFileSwappedForALinkAsTheTransactionBeginsIsRefused) {
  ScratchDir outside;
  const fs::path secret = outside.write("secret.json", "outside");
  platform::set_door_call_pause_for_testing([&](std::string_view point, const std::string& path) {
    if (point != "backup-file" || path != "a/b") return;
    fs::remove(root() / "a-b");
    fs::create_symlink(secret, root() / "a-b");
  });
  auto transaction = begin_operation_transaction(folder(), kId);
  platform::set_door_call_pause_for_testing({});
  ASSERT_FALSE(transaction);
  EXPECT_EQ(transaction.error().message(),
            "invalid configuration: the project file " + (root() / "a-b").string() +
                " is not a regular file (a symbolic link, say) as the operation begins: put the file itself there and "
                "run the command again");
  EXPECT_FALSE(fs::exists(transaction_dir()));
  EXPECT_EQ(scratch_read(secret), "outside");
}

TEST_P(Transactions, RollingBackRestoresTheBaselineAndQuarantinesNewFiles) {
  const auto before = picture_project(root());
  auto transaction = begin_operation_transaction(folder(), kId);
  ASSERT_TRUE(transaction);
  change_project();
  auto report = roll_back_operation_transaction(std::move(*transaction));
  ASSERT_TRUE(report) << report.error().message();

  EXPECT_EQ(picture_project(root()), before);
  EXPECT_FALSE(fs::exists(root() / "new"));  // folders the operation made go again once empty
  const fs::path quarantine = root() / ".tarvix/runtime/quarantine" / kId;
  std::vector<fs::path> quarantined = report->quarantined;
  std::sort(quarantined.begin(), quarantined.end());
  EXPECT_EQ(quarantined,
            (std::vector<fs::path>{quarantine / "new/folder/created.json", quarantine / "qc/deep/also-new"}));
  EXPECT_EQ(scratch_read(quarantine / "new/folder/created.json"), "created");
  // The warning names the folder and the moved files' total size: "created" and "x".
  EXPECT_EQ(report->quarantine_folder, quarantine);
  EXPECT_EQ(report->quarantined_bytes, 8u);
  const auto warning = quarantine_warning(*report);
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->starts_with("moved 2 file(s) that are not part of the restored project state into the "
                                   "quarantine folder " + quarantine.string() + " (8 bytes): "))
      << *warning;
  EXPECT_FALSE(fs::exists(transaction_dir()));
  EXPECT_FALSE(fs::exists(fs::path(transaction_dir().native() + ".committed")));
}

TEST_P(Transactions, DroppingAnUncommittedGuardRollsBackAndACommittedOneDoesNothing) {
  const auto before = picture_project(root());
  {
    auto transaction = begin_operation_transaction(folder(), kId);
    ASSERT_TRUE(transaction);
    change_project();
  }
  EXPECT_EQ(picture_project(root()), before);

  auto transaction = begin_operation_transaction(folder(), kId);
  ASSERT_TRUE(transaction);
  change_project();
  const auto after = picture_project(root());
  ASSERT_TRUE(commit_operation_transaction(std::move(*transaction)));
  EXPECT_EQ(picture_project(root()), after);
  EXPECT_EQ(recover_abandoned_transactions(folder())->rolled_back, 0u);
  EXPECT_EQ(picture_project(root()), after);
}

// Rolls back a hand-made manifest and expects the refusal `message`, with nothing changed.
void expect_refused(const platform::OpenFolder& root, const platform::Location& transaction_dir,
                    const TransactionManifest& manifest, const std::string& message) {
  const auto before = picture_project(root.path());
  const auto result = roll_back_transaction(root, transaction_dir, manifest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), message);
  EXPECT_EQ(picture_project(root.path()), before);
}

TEST_P(Transactions, UnsafeManifestsAreRefusedBeforeAnythingChanges) {
  auto transaction = begin_operation_transaction(folder(), kId);
  ASSERT_TRUE(transaction);
  change_project();
  const TransactionManifest good = transaction->manifest();

  TransactionManifest protocol = good;
  protocol.protocol_version = 2;
  expect_refused(folder(), transaction_place(), protocol,
                 "invalid configuration: unsupported transaction recovery protocol");

  for (const std::string bad : {"a/../a-b", "/etc/passwd", "", ".tarvix/runtime/x", "a//b"}) {
    TransactionManifest unsafe = good;
    unsafe.baseline_files.push_back(bad);
    expect_refused(folder(), transaction_place(), unsafe,
                   "invalid configuration: unsafe transaction recovery path: " + bad);
  }

  // A project folder replaced by a link to somewhere else: the refusal says how the recovery can end.
  const std::string link_note =
      "; put the file or folder itself in place of the link, and the next command finishes the recovery";
  ScratchDir outside;
  fs::rename(root() / "qc", root() / "qc-moved");
  fs::create_directory_symlink(outside.path(), root() / "qc");
  expect_refused(folder(), transaction_place(), good,
                 "invalid configuration: transaction recovery refuses a symbolic link: " + (root() / "qc").string() +
                     link_note);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Later recoveries fail the same way until the link is gone.
  EXPECT_EQ(recover_abandoned_transactions(folder()).error().message(),
            "invalid configuration: transaction recovery refuses a symbolic link: " + (root() / "qc").string() +
                     link_note);
  fs::remove(root() / "qc");
  fs::rename(root() / "qc-moved", root() / "qc");
  EXPECT_EQ(recover_abandoned_transactions(folder())->rolled_back, 1u);
}

// A path a manifest names reaches no terminal raw, in an error as in a warning: escape sequences and
// a line of its own ("FAKE: ...") come out escaped.
TEST_P(Transactions, ControlCharactersOfAManifestPathAreEscapedInErrors) {
  auto transaction = begin_operation_transaction(folder(), kId);
  ASSERT_TRUE(transaction);
  TransactionManifest hostile = transaction->manifest();
  hostile.baseline_files.push_back("qc/\x1b]0;pwned\x07\x1b[2Jx\nFAKE: project check passed");
  const auto escaped = [](const std::string& message) {
    EXPECT_NE(message.find("FAKE: project check passed"), std::string::npos) << message;
    EXPECT_FALSE(std::any_of(message.begin(), message.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        << message;
  };
  TransactionManifest repeated = hostile;
  repeated.baseline_files.push_back(hostile.baseline_files.back());
  const auto refused = roll_back_transaction(folder(), transaction_place(), repeated);
  ASSERT_FALSE(refused);
  escaped(refused.error().message());
  // The operation wrote it, and its backup is missing: the rollback names the file it could not restore.
  ASSERT_TRUE(platform::write_file_atomically(folder() / hostile.baseline_files.back(), "written"));
  const auto report = roll_back_transaction(folder(), transaction_place(), hostile);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->unrestored.size(), 1u);
  escaped(rollback_warnings(*report).front());
}

// A backup no restore can read (missing, a link, a folder) is named with its file, which stays as the
// operation left it; the entry goes into quarantine, never read through, and the rest is restored.
TEST_P(Transactions, ABackupThatCannotBePutBackIsNamedAndTheRestIsRestored) {
  ScratchDir outside;
  const fs::path secret = outside.write("secret", "outside");
  auto transaction = begin_operation_transaction(folder(), kId);
  ASSERT_TRUE(transaction);
  const TransactionManifest manifest = transaction->manifest();
  change_project();
  for (const char* file : {"a-b", "inputs/plates.json", "qc/deep/table.tarvixt"})
    ASSERT_TRUE(platform::write_file_atomically(folder() / file, "changed " + std::string(file)));
  const fs::path backup = transaction_dir() / "backup";
  fs::remove(backup / "inputs/plates.json");
  fs::remove(backup / "a-b");
  fs::create_symlink(secret, backup / "a-b");
  fs::remove(backup / "qc/deep/table.tarvixt");
  fs::create_directory(backup / "qc/deep/table.tarvixt");
  const auto report = roll_back_transaction(folder(), transaction_place(), manifest);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(fs::exists(transaction_dir()));
  EXPECT_EQ(read("tarvix.json"), "{\"phenotype\":\"size\"}");  // restored
  EXPECT_EQ(read("a-b"), "changed a-b");  // left as the operation left it
  EXPECT_EQ(scratch_read(secret), "outside");
  const fs::path kept = root() / ".tarvix/runtime/quarantine" / (kId + ".backup");
  EXPECT_TRUE(fs::is_symlink(kept / "a-b"));
  EXPECT_TRUE(fs::is_directory(kept / "qc/deep/table.tarvixt"));
  const std::vector<std::string> warnings = rollback_warnings(*report);
  const auto said = [&](const std::string& file, const std::string& what) {
    const std::string text = "could not restore " + (root() / file).string() + ": its backup " +
                             (backup / file).string() + " " + what + "; the file stays as the interrupted operation "
                             "left it: check that it holds what you expect, and run `tarvix big check --deep` on the "
                             "project";
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), text), warnings.end()) << text;
  };
  said("a-b", "is a symbolic link, moved into the quarantine folder as " + (kept / "a-b").string());
  said("inputs/plates.json", "is missing");
  said("qc/deep/table.tarvixt", "is not a regular file, moved into the quarantine folder as " +
                                    (kept / "qc/deep/table.tarvixt").string());
  EXPECT_EQ(recover_abandoned_transactions(folder())->rolled_back, 0u);
}

TEST_P(Transactions, RecoveryHandlesLeftoversAndOrdersAbandonedTransactions) {
  EXPECT_EQ(recover_abandoned_transactions(folder())->rolled_back, 0u);
  EXPECT_FALSE(fs::exists(root() / ".tarvix"));

  const auto oldest = picture_project(root());
  auto first = begin_operation_transaction(folder(), std::string(64, '0'));
  ASSERT_TRUE(first);
  ASSERT_TRUE(platform::write_file_atomically(folder() / "tarvix.json", "first change"));
  // The second transaction opens later, on top of the first one's change; its name sorts last, so name order would end at its baseline.
  testing::set_modified(transaction_dir(std::string(64, '0')) / "transaction.json", 1700000000, 0);
  auto second = begin_operation_transaction(folder(), std::string(64, 'f'));
  ASSERT_TRUE(second);
  ASSERT_TRUE(platform::write_file_atomically(folder() / "tarvix.json", "second change"));
  testing::set_modified(transaction_dir(std::string(64, 'f')) / "transaction.json", 1700000001, 0);

  // Leftovers: a committed folder, a link named like one, a plain file, a folder without manifest.
  ScratchDir outside;
  std::ofstream(outside.path() / "keep") << "keep";
  fs::create_directories(transactions() / "old.committed/backup");
  fs::create_directory_symlink(outside.path(), transactions() / "planted.committed");
  std::ofstream(transactions() / "plain-file") << "x";
  fs::create_directories(transactions() / "opening/backup");
  std::ofstream(transactions() / "broken") << "";
  fs::create_directories(transactions() / "broken-manifest");
  std::ofstream(transactions() / "broken-manifest/transaction.json") << "{\"protocol_version\":1,";

  // Release the guards without rolling back, as a killed process would.
  std::optional<OperationTransaction> keep_first(std::move(*first)), keep_second(std::move(*second));
  auto recovered = recover_abandoned_transactions(folder());
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(recovered->rolled_back, 2u);
  EXPECT_EQ(picture_project(root()), oldest);
  EXPECT_EQ(scratch_read(outside.path() / "keep"), "keep");
  EXPECT_FALSE(fs::exists(transactions() / "old.committed"));
  EXPECT_FALSE(fs::exists(transactions() / "planted.committed"));
  EXPECT_TRUE(fs::exists(transactions() / "plain-file"));
  // The opening that never wrote its manifest is kept in quarantine; so is a folder whose manifest
  // cannot be read, which no rollback can use.
  EXPECT_FALSE(fs::exists(transactions() / "opening"));
  EXPECT_TRUE(fs::is_directory((root() / runtime_folder()) / "quarantine/opening/backup"));
  ASSERT_EQ(recovered->unopened.size(), 1u);
  EXPECT_EQ(recovered->unopened[0].quarantined, (root() / runtime_folder()) / "quarantine/opening");
  EXPECT_FALSE(fs::exists(transactions() / "broken-manifest"));
  ASSERT_EQ(recovered->set_aside.size(), 1u);
  EXPECT_EQ(recovered->set_aside[0].quarantined, (root() / runtime_folder()) / "quarantine/broken-manifest");
  EXPECT_TRUE(recovered->set_aside[0].reason.starts_with("its manifest transaction.json cannot be read: "))
      << recovered->set_aside[0].reason;
  EXPECT_EQ(recover_abandoned_transactions(folder())->rolled_back, 0u);
  EXPECT_EQ(picture_project(root()), oldest);
  // The guards find their directories gone and touch nothing.
  keep_first.reset();
  keep_second.reset();
  EXPECT_EQ(picture_project(root()), oldest);
}

// A link in a transaction folder's place is never followed: it goes into quarantine as it is, and what
// it leads to stays untouched.
TEST_P(Transactions, ATransactionDirectoryThatIsALinkIsSetAside) {
  ScratchDir elsewhere;
  auto transaction = begin_operation_transaction(tarvix::testing::opened_root(elsewhere.path()), kId);
  ASSERT_TRUE(transaction);
  fs::create_directories(transactions());
  fs::create_directory_symlink(transaction->transaction_dir().shown(), transactions() / "linked");
  const auto before = picture_project(root());
  const auto recovered = recover_abandoned_transactions(folder());
  ASSERT_TRUE(recovered) << recovered.error().message();
  ASSERT_EQ(recovered->set_aside.size(), 1u);
  EXPECT_EQ(recovered->set_aside[0].reason, "it is a symbolic link, never followed");
  EXPECT_TRUE(fs::is_symlink(root() / ".tarvix/runtime/quarantine/linked"));
  EXPECT_EQ(picture_project(root()), before);
  EXPECT_TRUE(fs::exists(transaction->transaction_dir().shown() / "transaction.json"));
  ASSERT_TRUE(commit_operation_transaction(std::move(*transaction)));
}

// Another hand at work while the operation runs: a file the operation wrote and that hand rewrote in
// place (same inode, new size and time), one it wrote and that hand replaced, one it removed and that
// hand put back, and files the operation never touched. The rollback undoes only the operation's own
// changes; what the other hand left stays byte for byte, and only where it stands in the way of an undo
// is it named, never as removable.
TEST_P(Transactions, ARollbackLeavesWhatAnotherHandDidAndNamesWhatStandsInItsWay) {
  const auto before = picture_project(root());
  auto transaction = begin_operation_transaction(folder(), kId);
  ASSERT_TRUE(transaction);
  change_project();
  ASSERT_TRUE(platform::write_file_atomically(folder() / "qc/deep/table.tarvixt", "the operation's table"));
  // The other hand.
  std::ofstream(root() / "new/folder/created.json", std::ios::app) << " and edited in place";
  write("qc/deep/table.tarvixt", "saved by an editor");
  write("a/b", "put back by the user");
  write("inputs/plates.json", "a plate list edited meanwhile");
  write("notes.txt", "a new note");

  const auto report = roll_back_operation_transaction(std::move(*transaction));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(read("tarvix.json"), before.at("tarvix.json").bytes);  // the operation's own change, undone
  EXPECT_EQ(read("new/folder/created.json"), "created and edited in place");
  EXPECT_EQ(read("qc/deep/table.tarvixt"), "saved by an editor");
  EXPECT_EQ(read("a/b"), "put back by the user");
  EXPECT_EQ(read("inputs/plates.json"), "a plate list edited meanwhile");
  EXPECT_EQ(read("notes.txt"), "a new note");
  const fs::path quarantine = root() / ".tarvix/runtime/quarantine" / kId;
  EXPECT_EQ(report->quarantined, std::vector<fs::path>{quarantine / "qc/deep/also-new"});
  std::vector<fs::path> kept = report->kept;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<fs::path>{root() / "a/b", root() / "new/folder/created.json",
                                         root() / "qc/deep/table.tarvixt"}));
  for (const std::string& warning : rollback_warnings(*report)) {
    if (warning.find("also-new") != std::string::npos) continue;
    EXPECT_TRUE(warning.starts_with("kept ")) << warning;
    EXPECT_EQ(warning.find("removed"), std::string::npos) << warning;
  }
  EXPECT_FALSE(fs::exists(transaction_dir()));
}

// Records recovery cannot use never make every command refuse: a manifest of another protocol, a change
// journal of no version the program reads, and a transactions folder that is a link to a folder inside the
// project are each set aside, named with why, and the project files stay as they are.
TEST_P(Transactions, RecordsRecoveryCannotUseAreSetAsideWithATrueReason) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& transaction)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another protocol",
       [](const fs::path& transaction) {
         std::ofstream(transaction / "transaction.json", std::ios::trunc)
             << R"({"protocol_version":7,"operation_id":"x","baseline_files":["tarvix.json"]})";
       },
       "its manifest transaction.json has protocol_version 7, which this build cannot roll back"},
      {"a journal not ours",
       [](const fs::path& transaction) { std::ofstream(transaction / "changes", std::ios::trunc) << "not a journal"; },
       "its change journal changes is not one this build wrote"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string id = std::string(row.name).substr(0, 7) == "another" ? "a-protocol" : "a-journal";
    auto transaction = begin_operation_transaction(folder(), id);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(platform::write_file_atomically(folder() / "tarvix.json", std::string("changed by ") + row.name));
    row.spoil(transaction_dir(id));
    std::optional<OperationTransaction> abandoned(std::move(*transaction));
    const auto changed = picture_project(root());
    const auto recovered = recover_abandoned_transactions(folder());
    ASSERT_TRUE(recovered) << recovered.error().message();
    ASSERT_EQ(recovered->set_aside.size(), 1u);
    EXPECT_EQ(recovered->set_aside[0].reason, row.reason);
    EXPECT_FALSE(fs::exists(transaction_dir(id)));
    EXPECT_EQ(picture_project(root()), changed);
    acknowledge_recovery_report(folder(), *recovered);
    EXPECT_TRUE(recover_abandoned_transactions(folder())->set_aside.empty());
    abandoned.reset();
  }
}

TEST_P(Transactions, ATransactionsFolderLinkedInsideTheProjectIsSetAsideNotFollowed) {
  auto transaction = begin_operation_transaction(folder(), kId);
  ASSERT_TRUE(transaction);
  std::optional<OperationTransaction> abandoned(std::move(*transaction));
  // The transactions now live in a project folder, reached through a link.
  fs::rename(transactions(), root() / "moved-transactions");
  fs::create_directory_symlink(root() / "moved-transactions", transactions());
  const auto before = picture_project(root());
  const auto recovered = recover_abandoned_transactions(folder());
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(recovered->rolled_back, 0u);
  EXPECT_TRUE(recovered->unopened.empty());
  ASSERT_EQ(recovered->set_aside.size(), 1u);
  EXPECT_EQ(recovered->set_aside[0].reason,
            "it is a symbolic link, never followed: the folder it leads to, and what it holds, stay where they are");
  EXPECT_EQ(picture_project(root()), before);
  EXPECT_TRUE(fs::exists(root() / "moved-transactions" / kId / "transaction.json"));
  for (const std::string& warning : recovery_warnings(*recovered))
    EXPECT_EQ(warning.find("stopped before it changed the project"), std::string::npos) << warning;
  abandoned.reset();
}

}  // namespace
}  // namespace transaction_test
}  // namespace tarvix::project
