/*
 * Checks what a process reports about itself: its peak resident memory, taken from VmHWM lines,
 * and the digest of its own executable. Literal texts drive the parser; the live reading need only
 * exist and exceed zero.
 */
#include "project/persistence/program_identity.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/shell_output.hpp"

namespace tarvix::project {
namespace program_identity_test {
namespace {

TEST(PeakResidentMemory, TakesTheFirstHighWaterLineWithANumber) {
  const struct {
    const char* text;
    // Kilobytes times 1024. 18014398509481984 is 2^54, so its byte count would be 2^64, one past
    // the largest 64-bit value; that ends the search with nullopt. One kilobyte less still fits.
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"Name:\tx\nVmPeak:\t 9 kB\nVmHWM:\t    1234 kB\nVmRSS:\t 5 kB\n", 1234 * 1024},
      {"VmHWM:\t+7 kB", 7 * 1024},
      {"VmHWM:\r\nVmHWM: kB\nVmHWM: -3 kB\nVmHWM: 12x kB\nVmHWM: 2 kB\r\n", 2 * 1024},
      {"VmHWM:\t18446744073709551616 kB\nVmHWM: 1 kB", 1024},  // too large for 64 bits: passed over
      {"VmHWM: 18014398509481984 kB\nVmHWM: 1 kB", std::nullopt},  // fits, but not once in bytes
      {"VmHWM:18014398509481983", 18014398509481983ull * 1024},
      {" VmHWM: 5 kB\nvmhwm: 5 kB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_peak_resident_memory(c.text), c.bytes) << c.text;
  const auto own = read_peak_resident_memory();
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 0u);
}

TEST(ExecutableIdentity, IsTheProgramFilesDigestComputedOnce) {
  // The link under /proc leads to the running test binary, so both digests cover the same bytes.
  const std::string digest = testing::system_sha256("/proc/" + std::to_string(::getpid()) + "/exe");
  const auto& identity = current_executable_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, digest);
  // Equal addresses prove that a second call returns the stored object.
  EXPECT_EQ(&current_executable_identity(), &identity);
  EXPECT_EQ(executable_identity_error().message(), "invalid configuration: cannot determine the running executable identity");
  EXPECT_EQ(source_identity().size(), 64u);
  EXPECT_EQ(source_identity().find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

}  // namespace
}  // namespace program_identity_test
}  // namespace tarvix::project
