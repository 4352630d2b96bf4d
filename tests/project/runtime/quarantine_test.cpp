#include "project/runtime/quarantine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace quarantine_test {
namespace {

namespace fs = std::filesystem;

TEST(QuarantineList, KeepsEveryByteOfAPathAndSkipsWhatIsNotAnEntryOfOurs) {
  const std::vector<QuarantineEntry> entries = {
      {false, 1400, "tx/a\tb\\c\nd\re.txt", "a\tb\\c\nd\re.txt"},
      {true, std::numeric_limits<std::uint64_t>::max(), "tx.1", ".tarvix/runtime/transactions/tx"},
      {false, 0, "tx/\xff\xfe", "\xff\xfe"},
  };
  const std::string text = quarantine_list_text(entries);
  EXPECT_TRUE(text.starts_with("tarvix quarantine list 1\nfile\t1400\ttx/a\\tb\\\\c\\nd\\re.txt\t")) << text;
  EXPECT_EQ(parse_quarantine_list(text), entries);

  // Lines that would lead out of the quarantine folder, or are not entries at all, are skipped one by
  // one; a text without the heading holds nothing.
  const std::string hostile = "tarvix quarantine list 1\n"
                              "file\t1\t../outside\tx\n"
                              "file\t1\t/absolute\tx\n"
                              "file\t1\ttx//double\tx\n"
                              "file\t1\ttx/./dot\tx\n"
                              "file\t1\t\tx\n"
                              "link\t1\ttx/kind\tx\n"
                              "file\t-1\ttx/bytes\tx\n"
                              "file\t1x\ttx/bytes\tx\n"
                              "file\t1\ttx/escape\\q\tx\n"
                              "file\t1\ttx/fields\n"
                              "file\t1\ttx/fields\tx\textra\n"
                              "file\t7\ttx/kept\tkept\n";
  EXPECT_EQ(parse_quarantine_list(hostile), (std::vector<QuarantineEntry>{{false, 7, "tx/kept", "kept"}}));
  EXPECT_EQ(parse_quarantine_list("file\t7\ttx/kept\tkept\n"), std::vector<QuarantineEntry>{});
}

TEST(QuarantineList, MovesAreNamedUntilAcknowledgedAndTheFullListKeepsWhatTheFolderHolds) {
  tarvix::testing::ScratchDir scratch;
  const fs::path root = scratch.path();
  const platform::OpenFolder opened = tarvix::testing::opened_root(root);
  const fs::path folder = quarantine_folder(opened).shown();
  scratch.write(".tarvix/runtime/quarantine/tx/taken.txt", "earlier");

  // A place already occupied, or planned in the same batch, gets the next suffix; a list's name is never
  // a place.
  const std::set<std::string> planned = {"tx/taken.txt.1"};
  EXPECT_EQ(*free_quarantine_place(opened, "tx/taken.txt", planned), "tx/taken.txt.2");
  EXPECT_EQ(*free_quarantine_place(opened, "contents.txt", {}), "contents.txt.1");

  const std::vector<QuarantineEntry> moves = {{false, 7, "tx/taken.txt", "taken.txt"},
                                              {false, 3, "tx/never-moved.txt", "never-moved.txt"}};
  ASSERT_TRUE(record_quarantine_moves(opened, moves));
  EXPECT_TRUE(has_unreported_quarantine_moves(opened));
  // Only a move whose place holds something was made.
  EXPECT_EQ(unreported_quarantine_moves(opened), std::vector<QuarantineEntry>{moves.front()});

  scratch.write(".tarvix/runtime/quarantine/tx/later.txt", "later");
  const std::vector<QuarantineEntry> later = {{false, 5, "tx/later.txt", "later.txt"}};
  ASSERT_TRUE(record_quarantine_moves(opened, later));
  EXPECT_EQ(parse_quarantine_list(scratch.read(".tarvix/runtime/quarantine/contents.txt")),
            (std::vector<QuarantineEntry>{moves.front(), later.front()}));

  const std::vector<std::string> named_first = {"tx/taken.txt"};
  acknowledge_quarantine_moves(opened, named_first);
  EXPECT_EQ(unreported_quarantine_moves(opened), later);
  const std::vector<std::string> named_then = {"tx/later.txt"};
  acknowledge_quarantine_moves(opened, named_then);
  EXPECT_FALSE(has_unreported_quarantine_moves(opened));
  EXPECT_FALSE(fs::exists(folder / kUnreportedListName));
  EXPECT_TRUE(fs::exists(folder / kQuarantineListName));
}

// A list that cannot be read (over the read bound, or not a regular file) is never replaced by a
// shorter one: it is kept beside, said in a note, and a new list begun with the move.
TEST(QuarantineList, AnUnreadableListIsKeptBesideAndSaid) {
  tarvix::testing::ScratchDir scratch;
  const fs::path root = scratch.path();
  const platform::OpenFolder opened = tarvix::testing::opened_root(root);
  const fs::path folder = quarantine_folder(opened).shown();
  scratch.write(".tarvix/runtime/quarantine/tx/new.txt", "new");
  const std::vector<QuarantineEntry> move = {{false, 3, "tx/new.txt", "new.txt"}};

  // Over the bound: a sparse file of 65 MiB naming what the folder holds.
  const fs::path oversized = scratch.write(".tarvix/runtime/quarantine/contents.txt",
                                           "tarvix quarantine list 1\nfile\t5\told/notes.txt\tnotes.txt\n");
  fs::resize_file(oversized, std::uintmax_t{65} << 20);
  // Not a regular file.
  fs::create_directories(folder / kUnreportedListName / "inside");

  std::vector<std::string> notes;
  ASSERT_TRUE(record_quarantine_moves(opened, move, &notes));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "the quarantine list " + (folder / kQuarantineListName).string() + " could not be read (" +
                          std::make_error_code(std::errc::file_too_large).message() + "); it is kept as " +
                          (folder / "contents.txt.unreadable").string() + ", and a new list was begun");
  EXPECT_TRUE(notes[1].starts_with("the quarantine list " + (folder / kUnreportedListName).string()));
  EXPECT_EQ(fs::file_size(folder / "contents.txt.unreadable"), std::uintmax_t{65} << 20);
  EXPECT_TRUE(fs::exists(folder / "unreported.txt.unreadable/inside"));
  EXPECT_EQ(parse_quarantine_list(scratch.read(".tarvix/runtime/quarantine/contents.txt")), move);
  EXPECT_EQ(unreported_quarantine_moves(opened), move);
}

// A line longer than any two paths is passed over unread, so a hostile list costs only its reading.
TEST(QuarantineList, ALineLongerThanAnyPathIsNotAnEntry) {
  const std::string text = "tarvix quarantine list 1\nfile\t1\ttx/" + std::string(1 << 20, 'a') +
                           "\tx\nfile\t7\ttx/kept\tkept\n";
  EXPECT_EQ(parse_quarantine_list(text), (std::vector<QuarantineEntry>{{false, 7, "tx/kept", "kept"}}));
}

// The user emptied the quarantine before its moves were named: the list of unnamed moves goes, and a
// note names what it listed, so that later commands no longer recover for it.
TEST(QuarantineList, AnUnreportedListWhosePlacesHoldNothingIsRemovedAndNamed) {
  tarvix::testing::ScratchDir scratch;
  const fs::path root = scratch.path();
  const platform::OpenFolder opened = tarvix::testing::opened_root(root);
  const fs::path folder = quarantine_folder(opened).shown();
  scratch.write(".tarvix/runtime/quarantine/tx/a.txt", "a");
  const std::vector<QuarantineEntry> moves = {{false, 1, "tx/a.txt", "a.txt"}};
  ASSERT_TRUE(record_quarantine_moves(opened, moves));
  fs::remove_all(folder / "tx");

  std::vector<std::string> notes;
  EXPECT_EQ(unreported_quarantine_moves(opened, &notes), std::vector<QuarantineEntry>{});
  EXPECT_EQ(notes, std::vector<std::string>{"removed " + (folder / kUnreportedListName).string() +
                                            ", whose moves into quarantine the quarantine folder no longer holds: " +
                                            (folder / "tx/a.txt").string()});
  EXPECT_FALSE(has_unreported_quarantine_moves(opened));
  EXPECT_TRUE(fs::exists(folder / kQuarantineListName));
}

}  // namespace
}  // namespace quarantine_test
}  // namespace tarvix::project
