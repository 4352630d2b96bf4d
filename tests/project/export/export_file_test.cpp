#include "project/export/export_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace export_file_test {
namespace {

namespace fs = std::filesystem;

// Lines laid out in runs on the worker pool come out in order and whole, however the lines fall into
// runs and rounds of runs: one line a run, many runs a round, and one run holding every line.
TEST(ExportLines, ComeOutInOrderWhateverTheRunSize) {
  const struct {
    std::size_t lines;
    std::size_t line_bytes;
  } cases[] = {{0, 10}, {1, 10}, {1000, std::size_t{1} << 20}, {5000, 4000}, {20000, 1}};
  const auto lay_out = [](std::size_t begin, std::size_t end, std::string& out) {
    for (std::size_t line = begin; line < end; ++line) out += std::to_string(line) + ',' + std::to_string(line * line) + '\n';
  };
  tarvix::testing::ScratchDir scratch;
  int index = 0;
  for (const auto& c : cases) {
    const fs::path target = scratch.path() / ("lines" + std::to_string(index++) + ".csv");
    ASSERT_TRUE(write_export_file(platform::Location::outside(target), target,
                                  export_file_options(',', false, platform::ExistingTarget::refuse,
                                                      ExportFlushFailure::serialization),
                                  [&](ExportRecordWriter& writer) -> Result<void> {
                                    TARVIX_TRY(writer.write({"line", "square"}));
                                    return writer.write_lines(c.lines, c.line_bytes, lay_out);
                                  }));
    std::string expected = "line,square\n";
    lay_out(0, c.lines, expected);
    EXPECT_EQ(scratch.read(target.filename()), expected) << c.lines << " lines of " << c.line_bytes;
  }
}

}  // namespace
}  // namespace export_file_test
}  // namespace tarvix::project
