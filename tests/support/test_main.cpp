// The entry point of every test program. It sets what each child process a test starts inherits:
// under the sanitizers, no leak check at its exit. The check scans the whole sanitized program's data
// at each exit, some fifth of the time of the thousands of short runs the tests make; the test
// processes themselves, and the road the sample screen and the README walk, keep it. Address and
// undefined-behaviour checks stay on everywhere. A developer's own ASAN_OPTIONS is left as it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  // The test process read its own options when it started; only the children see this.
  if (::setenv("ASAN_OPTIONS", "detect_leaks=0", 0) != 0) {
    std::perror("setenv ASAN_OPTIONS");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
