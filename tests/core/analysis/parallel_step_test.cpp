/*
 * Checks how a parallel step orders its values, picks the error it returns and reports its
 * progress. A test gives the step an item count and a body that takes an item index and a progress
 * handle; the body reports its own advance, and a RecordingSink in the context keeps the events as
 * lines such as "Started score_groups 0/100". Where the thread count matters, the step runs inside
 * on_threads, so the outcome can be checked on one thread and on several.
 */
#include "core/analysis/parallel_step.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace parallel_step_test {
namespace {

using testing::RecordingSink;

// The arena caps the concurrency of the TBB work started inside body, whatever the machine offers.
// With 1 the single slot belongs to the calling thread, so items run one after another there.
template <typename Body>
auto on_threads(int threads, Body&& body) {
  tbb::task_arena arena(threads);
  return arena.execute(body);
}

TEST(ParallelStep, ValuesComeBackInItemOrder) {
  for (const int threads : {1, 8}) {
    RecordingSink sink;
    const AnalysisContext context{CancelFlag{}, &sink};
    auto values = on_threads(threads, [&] {
      return run_parallel_step<std::string>(context, AnalysisStep::score_groups, 100,
                                            [](std::size_t item, AnalysisProgress& progress) -> Result<std::string> {
                                              advance_analysis_progress(progress, 1);
                                              return std::to_string(item);
                                            });
    });
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 100u);
    for (std::size_t i = 0; i < values->size(); ++i) EXPECT_EQ((*values)[i], std::to_string(i));
    const auto lines = sink.lines();
    EXPECT_EQ(lines.front(), "Started score_groups 0/100");
    EXPECT_EQ(lines.back(), "Finished score_groups 100/100");
    // One Started line, one Advanced line for each of the 100 items and one Finished line make
    // 102.
    EXPECT_EQ(lines.size(), 102u);
  }
}

TEST(ParallelStep, FirstFailureOnOneThreadIsTheFirstFailingItemAndStopsTheRest) {
  RecordingSink sink;
  const AnalysisContext context{CancelFlag{}, &sink};
  // A plain vector is enough: with one slot in the arena no two bodies run at the same time.
  std::vector<std::size_t> started;
  auto values = on_threads(1, [&] {
    return run_parallel_step<int>(context, AnalysisStep::score_controls, 10,
                                  [&](std::size_t item, AnalysisProgress& progress) -> Result<int> {
                                    started.push_back(item);
                                    // Item 6 would fail too, so a step that ran on past item 3
                                    // would show in started.
                                    if (item == 3 || item == 6)
                                      return std::unexpected(CoreError::coordinate("item " + std::to_string(item)));
                                    advance_analysis_progress(progress, 1);
                                    return 0;
                                  });
  });
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "coordinate error: item 3");
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(sink.lines().back(), "Advanced score_controls 3/10");  // no Finished
}

TEST(ParallelStep, RaisedFlagFailsBeforeAnyEvent) {
  RecordingSink sink;
  AnalysisContext context{CancelFlag{}, &sink};
  context.cancel.raise();
  bool ran = false;
  auto done = run_parallel_items(context, AnalysisStep::score_groups, 3, [&](std::size_t, AnalysisProgress&) {
    ran = true;
    return Result<void>{};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(sink.events().empty());
}

TEST(ParallelStep, EmptyStepStartsAndFinishes) {
  RecordingSink sink;
  const AnalysisContext context{CancelFlag{}, &sink};
  auto values = run_parallel_step<int>(context, AnalysisStep::score_groups, 0,
                                       [](std::size_t, AnalysisProgress&) -> Result<int> { return 0; });
  ASSERT_TRUE(values);
  EXPECT_TRUE(values->empty());
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Started score_groups 0/0", "Finished score_groups 0/0"}));
}

TEST(ParallelStep, FailureOnSeveralThreadsIsTheEarliestFailingItemWhicheverEndedFirst) {
  // Which thread gets which item changes from run to run, so the race is repeated.
  for (int round = 0; round < 20; ++round) {
    // Made anew in each round; a flag left true would end the wait of item 5 at once.
    std::atomic<bool> late_failed{false};
    auto values = on_threads(4, [&] {
      return run_parallel_step<int>(AnalysisContext{}, AnalysisStep::score_controls, 64,
                                    [&](std::size_t item, AnalysisProgress&) -> Result<int> {
                                      if (item == 60) {
                                        late_failed = true;
                                        return std::unexpected(CoreError::coordinate("item 60"));
                                      }
                                      // The earlier failure is recorded after the later one whenever both run.
                                      if (item == 5) {
                                        // The wait is bounded because item 60 may not start while
                                        // item 5 waits, for example when the same thread has yet
                                        // to reach it.
                                        for (int wait = 0; wait < 1000 && !late_failed; ++wait) std::this_thread::yield();
                                        return std::unexpected(CoreError::coordinate("item 5"));
                                      }
                                      return 0;
                                    });
    });
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().message(), "coordinate error: item 5");
  }
}

}  // namespace
}  // namespace parallel_step_test
}  // namespace tarvix::core
