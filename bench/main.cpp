// The benchmarks' entry: the process is set up as the program's own is, so that what is timed here is
// what a command costs.
#include <benchmark/benchmark.h>

#include "platform/memory.hpp"

int main(int argc, char** argv) {
  tarvix::platform::pad_heap_growth();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
