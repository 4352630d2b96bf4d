#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tests/support/scratch_dir.hpp"

namespace tarvix::platform {
namespace paths_test {
namespace {

namespace fs = std::filesystem;

TEST(PathOrder, ComparesComponentByComponent) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view a;
    std::string_view b;
    int order;  // sign of a compared with b
  } cases[] = {
      {"/a/b/c", "/a/b-c", -1},        // "b" ends before "b-": a plain byte order says the reverse
      {"/a/b", "/a/b/c", -1},          // leading components come first
      {"/a//b/", "/a/b", 0},           // repeated and trailing separators are ignored
      {"/a/./b", "/a/b", 0},           // interior "." is ignored
      {"./a", "a", -1},                // a leading "." is a component of its own, before names
      {"../a", "./a", 1},              // ".." after "."
      {"/z", "a", -1},                 // the root before any other component
      {"/a/..", "/a/b", -1},           // ".." before names
      {"/a/\xFF", "/a/b", 1},          // names compare as unsigned bytes
      {"/a/B", "/a/a", -1},
      {"a\\b", "a/b", 1},              // a backslash is part of a name
      {"a/b", "ab", -1},               // a separator is not a character of a name
      {"//", "/", 0},
      {"", ".", -1},
      {"/a", "/a!", -1},               // a name ends before any byte it could go on with
      {"/a/x", "/a!/x", -1},
      {"a\0/b"sv, "a/b", 1},           // a zero byte is a byte of a name, the smallest
      {"a\0/b"sv, "a\0\x01"sv, -1},
      {"a\0"sv, "a\0\0"sv, -1},
  };
  for (const auto& c : cases) {
    const auto order = compare_path_components(c.a, c.b);
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
    const auto reverse = compare_path_components(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order) << c.b << " vs " << c.a;
    // The key's byte order is the same order.
    const int key_order = path_components_key(c.a).compare(path_components_key(c.b));
    EXPECT_EQ((key_order > 0) - (key_order < 0), c.order) << c.a << " vs " << c.b;
  }
}

TEST(PathOrder, SortsPathObjects) {
  std::vector<std::filesystem::path> paths{"/x/b-c", "/x/b/c", "/x/b"};
  std::sort(paths.begin(), paths.end(), PathComponentLess{});
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"/x/b", "/x/b/c", "/x/b-c"}));
}

TEST(PathDisplay, ShowsInvalidBytesAsReplacementCharacters) {
  EXPECT_EQ(display_path("/data/plate\xFF.txt"), "/data/plate\xEF\xBF\xBD.txt");
  EXPECT_EQ(display_path("/data/caf\xC3\xA9"), "/data/caf\xC3\xA9");
}

TEST(PathDisplay, CanonicalFormResolvesWhatExistsAndKeepsTheRest) {
  tarvix::testing::ScratchDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(dir.path() / "target");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_EQ(display_path_canonical(dir.path() / "link" / ".." / "link"), (real / "target").string());
  EXPECT_EQ(display_path_canonical("missing/x.json"), "missing/x.json");
  EXPECT_EQ(display_path_canonical(fs::path("missing/\xff.json")), "missing/$'\\xff'.json");
}

// A path reaches the user from its own bytes: nothing lost to a replacement character, nothing that
// could drive a terminal, and the same escapes in a message and, quoted, in a command.
TEST(PathDisplay, PrintsEveryByteThatIsNotPrintableAsItsShellEscape) {
  const struct {
    std::string bytes;
    std::string printed;
    std::string quoted;
  } cases[] = {
      {"/data/plain", "/data/plain", "'/data/plain'"},
      {"", "", "''"},
      {"/p/it's", "/p/it's", "'/p/it'\"'\"'s'"},
      {"a\x1b[31mb", "a$'\\x1b'[31mb", "'a'$'\\x1b''[31mb'"},
      {"x\xff\xfey", "x$'\\xff\\xfe'y", "'x'$'\\xff\\xfe''y'"},
      {"caf\xc3\xa9\n", "caf\xc3\xa9$'\\x0a'", "'caf\xc3\xa9'$'\\x0a'"},
      {"tab\there\x7f", "tab$'\\x09'here$'\\x7f'", "'tab'$'\\x09''here'$'\\x7f'"},
      {"c1\xc2\x9b", "c1$'\\xc2\\x9b'", "'c1'$'\\xc2\\x9b'"},
      {"\xe2\x82", "$'\\xe2\\x82'", "$'\\xe2\\x82'"},  // a character cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed_path(c.bytes), c.printed) << c.bytes;
    EXPECT_EQ(quote_shell_argument(c.bytes), c.quoted) << c.bytes;
  }
}

TEST(FileExtension, TakesTheTextAfterTheLastDotOfTheName) {
  const struct {
    const char* path;
    const char* extension;  // nullptr: no extension
  } cases[] = {
      {"out/table.tarvixt", "tarvixt"},
      {"a.b/c.tar.gz", "gz"},
      {"table.TARVIXT", "TARVIXT"},
      {"out/.tarvixt", nullptr},  // a leading dot starts a hidden name, not an extension
      {"a.b/c", nullptr},         // a dot in a folder name does not count
      {"name.", ""},
      {"dir/table.json/", "json"},
      {"..", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto extension = file_extension(c.path);
    if (c.extension == nullptr) {
      EXPECT_FALSE(extension.has_value()) << c.path;
    } else {
      EXPECT_EQ(extension, std::optional<std::string_view>(c.extension)) << c.path;
    }
  }
}

TEST(Paths, FileNameIgnoresTrailingSeparatorsAndDotComponents) {
  const struct {
    const char* path;
    const char* name;  // nullptr: no file name
  } cases[] = {
      {"plates/a.tsv", "a.tsv"}, {"a.tsv", "a.tsv"},  {"plates/a/", "a"}, {"plates/a/.", "a"},
      {"plates//a", "a"},        {"/", nullptr},       {"", nullptr},     {"plates/..", nullptr},
      {".", nullptr},            {"./a", "a"},         {"a\\b", "a\\b"},
  };
  for (const auto& c : cases) {
    const auto name = file_name(c.path);
    if (c.name == nullptr) {
      EXPECT_FALSE(name.has_value()) << c.path;
    } else {
      EXPECT_EQ(name, std::optional<std::string_view>(c.name)) << c.path;
    }
  }
}

TEST(Paths, FileStemDropsOnlyTheLastExtension) {
  const struct {
    const char* path;
    const char* stem;  // nullptr: no stem
  } cases[] = {
      {"plates/Amp-10_2.JPG.roro", "Amp-10_2.JPG"}, {"plates/.plate.roro", ".plate"}, {"plates/.roro", ".roro"},
      {"plates/p5", "p5"},                          {"plates/b.", "b"},                {"plates/..", nullptr},
      {"/", nullptr},
  };
  for (const auto& c : cases) {
    const auto stem = file_stem(c.path);
    if (c.stem == nullptr) {
      EXPECT_FALSE(stem.has_value()) << c.path;
    } else {
      EXPECT_EQ(stem, std::optional<std::string_view>(c.stem)) << c.path;
    }
  }
}

}  // namespace
}  // namespace paths_test
}  // namespace tarvix::platform
