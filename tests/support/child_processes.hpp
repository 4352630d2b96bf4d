// What every child process a test starts inherits: under the sanitizers, no leak check at its exit.
// The check scans the whole sanitized program's data at each exit, some fifth of the time of the
// thousands of short runs the tests make; the test processes themselves, and the road the sample
// screen and the README walk, keep it. Address and undefined-behaviour checks stay on everywhere.
// A developer's own ASAN_OPTIONS is left as it is.
// Thread-safety: set once, while the program's globals are initialized, before any test runs.
#pragma once

#include <cstdlib>

namespace tarvix::testing {

inline const bool kChildrenSkipTheLeakCheck = [] { return ::setenv("ASAN_OPTIONS", "detect_leaks=0", 0) == 0; }();

}  // namespace tarvix::testing
