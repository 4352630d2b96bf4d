// What a piece of code writes on the process's standard output and standard error while it runs.
// Thread-safety: captures the whole process's streams; one capture at a time.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace tarvix::testing {

struct Printed {
  std::string out;
  std::string err;
};

template <typename Body>
Printed captured_output(Body body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  body();
  Printed printed;
  printed.out = ::testing::internal::GetCapturedStdout();
  printed.err = ::testing::internal::GetCapturedStderr();
  return printed;
}

}  // namespace tarvix::testing
