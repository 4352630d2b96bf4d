// Runs the built program with its address space limited, as `ulimit -v` does: a command that needs
// more memory than it may have fails as a command error with one line on standard error, not with an
// abort, and leaves no output behind. AddressSanitizer reserves terabytes of address space at start,
// so these runs need a build without it; the conversion itself is tested in every build by the
// program's and the worker pool's own tests, which throw at the same seams.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/tarvix_binary.hpp"

namespace memory_limit_test {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::Finished;
using tarvix::testing::run_tarvix;
using tarvix::testing::ScratchDir;

constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 30;

Finished run_limited(std::vector<std::string> words) {
  return run_tarvix(std::move(words), {.address_space_limit = kAddressSpace});
}

// `genes` genes alternating between two clusters, each with a profile of three defined values.
std::string two_cluster_profiles(int genes) {
  std::string profiles, assignments;
  for (int g = 0; g < genes; ++g) {
    const std::string name = "\"G" + std::to_string(g) + "\"";
    profiles += (g == 0 ? "" : ",") + std::string("{\"gene\":") + name + ",\"values\":[" + std::to_string(g % 7 + 1) +
                "," + std::to_string(g % 5 - 2) + ".5," + std::to_string(g % 3 + 1) + "]}";
    assignments += (g == 0 ? "" : ",") + name + ":\"c" + std::to_string(g % 2) + "\"";
  }
  return "{\"profiles\":[" + profiles + "],\"assignments\":{" + assignments + "}}";
}

fs::path sparse_file(const ScratchDir& dir, const std::string& name, std::uint64_t bytes) {
  const fs::path path = dir.write(name, "");
  fs::resize_file(path, bytes);
  return path;
}

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER() GTEST_SKIP() << "AddressSanitizer cannot start within a limited address space"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() (void)0
#endif

TEST(MemoryLimit, AProfileComparisonTooLargeForMemoryIsACommandError) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  ScratchDir dir;
  // The same command on a few genes fits easily: the limit leaves the program room to work.
  const fs::path few = dir.write("few.json", two_cluster_profiles(12));
  const Finished small = run_limited({"profile", few.string(), (dir.path() / "few-roc.json").string()});
  EXPECT_EQ(small.code, 0) << small.err;
  EXPECT_EQ(small.err, "");

  // 6,000 genes in two clusters: some 18 million pairs, of which the balanced selection keeps all.
  const fs::path many = dir.write("many.json", two_cluster_profiles(6000));
  const fs::path output = dir.path() / "many-roc.json";
  tarvix::testing::expect_command_failure(run_limited({"profile", many.string(), output.string()}),
                                          "invalid configuration: not enough memory to compare 6000 gene profiles");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(MemoryLimit, HugeInputsEndInOneErrorLineAndNoOutput) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  ScratchDir dir;
  const fs::path cache = sparse_file(dir, "huge.tarvix", std::uint64_t{8} << 30);
  const fs::path json = sparse_file(dir, "huge.json", std::uint64_t{2} << 30);
  const fs::path output = dir.path() / "out.json";
  const std::vector<std::string> commands[] = {
      {"inspect", cache.string()},
      {"normalize", cache.string(), (dir.path() / "out.tarvix").string()},
      {"profile", json.string(), output.string()},
  };
  for (const auto& words : commands) {
    const Finished run = run_limited(words);
    EXPECT_EQ(run.code, 1) << words[0] << ": " << run.err;
    EXPECT_EQ(run.out, "") << words[0];
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << words[0] << ": " << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << words[0];
  }
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(fs::exists(dir.path() / "out.tarvix"));
  EXPECT_TRUE(dir.temporaries().empty());
}

}  // namespace
}  // namespace memory_limit_test
