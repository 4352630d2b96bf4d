/*
 * Checks how step progress and cancellation reach an event sink. A reporter holds the running
 * count of one step and sends Started, Advanced and Finished events, while a batch in front of it
 * gathers single ticks and passes them on in groups. The tests drive both against a recording sink
 * and compare the rendered event lines, so a missing, extra or reordered event fails. Later tests
 * cover a reporter shared by threads, and the death tests pin the misuse that ends the process.
 */
#include "core/domain/event.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/recording_sink.hpp"

namespace tarvix::core {
namespace event_test {
namespace {

using tarvix::testing::RecordingSink;
using Lines = std::vector<std::string>;

// An item loop driven the way every counted analysis drives it: flag test, start, per-item flag test
// and tick, batch end on every way out, flag test, finish, flag test.
Result<void> run_item_loop(const AnalysisContext& context, std::uint64_t items,
                           std::function<void(std::uint64_t)> on_item = {}) {
  // This test comes before the start, so a flag raised beforehand leaves the sink without even a
  // Started line.
  TARVIX_TRY(check_cancelled(context.cancel));
  auto progress = start_analysis_progress(context, AnalysisStep::validate_dataset, items);
  {
    // The braces end the batch before the final flag test and the finish. Its end reports what is
    // left over: of 600 items, 256 and 512 go out during the loop and the last 88 here. Without
    // the inner scope those 88 would arrive after Finished, which the reporter treats as a fault.
    ProgressBatch batch(progress, kItemBatchSize);
    for (std::uint64_t i = 0; i < items; ++i) {
      TARVIX_TRY(check_cancelled(context.cancel));
      if (on_item) on_item(i);
      tick_progress_batch(batch);
    }
  }
  // A flag raised during the last item is caught here, since the loop makes no further pass; the
  // early return skips Finished.
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  return check_cancelled(context.cancel);
}

TEST(AnalysisStep, CodesNamesAndLabels) {
  const struct {
    AnalysisStep step;
    int code;
    const char* name;
    const char* label;
  } cases[] = {
      {AnalysisStep::parse_plate_files, 0, "parse_plate_files", "Reading plate files"},
      {AnalysisStep::mann_whitney_quality_control, 6, "mann_whitney_quality_control", "Checking replicate distributions"},
      {AnalysisStep::score_groups, 13, "score_groups", "Calculating S-scores"},
      {AnalysisStep::evaluate_roc, 18, "evaluate_roc", "Evaluating ROC thresholds"},
      {AnalysisStep::hash_file, 23, "hash_file", "Hashing file contents"},
      {AnalysisStep::write_cache, 27, "write_cache", "Saving data"},
      {AnalysisStep::validate_dataset, 28, "validate_dataset", "Checking dataset plates"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analysis_step_code(c.step), c.code) << c.name;
    EXPECT_EQ(analysis_step_name(c.step), c.name);
    EXPECT_EQ(analysis_step_label(c.step), c.label);
  }
  // Walks the codes from 0 up to the count, so the steps must be numbered without gaps. Two steps
  // sharing a name or label would collapse into one set entry and make the size fall short.
  std::set<std::string_view> names, labels;
  for (std::uint8_t code = 0; code < kAnalysisStepCount; ++code) {
    names.insert(analysis_step_name(static_cast<AnalysisStep>(code)));
    labels.insert(analysis_step_label(static_cast<AnalysisStep>(code)));
  }
  EXPECT_EQ(names.size(), kAnalysisStepCount);
  EXPECT_EQ(labels.size(), kAnalysisStepCount);
}

// 600 leaves a remainder of 88 that the batch end reports. 512 is exactly two batches, so the
// batch end has nothing left and must not repeat 512/512. With 0 items only the start and finish
// remain.
TEST(AnalysisProgress, ItemLoopsReportInBatchesOf256) {
  const struct {
    std::uint64_t items;
    Lines expected;
  } cases[] = {
      {600,
       {"Started validate_dataset 0/600", "Advanced validate_dataset 256/600", "Advanced validate_dataset 512/600",
        "Advanced validate_dataset 600/600", "Finished validate_dataset 600/600"}},
      {512,
       {"Started validate_dataset 0/512", "Advanced validate_dataset 256/512", "Advanced validate_dataset 512/512",
        "Finished validate_dataset 512/512"}},
      {0, {"Started validate_dataset 0/0", "Finished validate_dataset 0/0"}},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ASSERT_TRUE(run_item_loop(AnalysisContext{CancelFlag{}, &sink}, c.items)) << c.items;
    EXPECT_EQ(sink.lines(), c.expected) << c.items;
  }
}

// Advancing by 0 leaves no line at all, while advancing by 5 sends an event that still shows no
// number.
TEST(AnalysisProgress, ZeroUnitsSendNothingAndIndeterminateStaysIndeterminate) {
  RecordingSink sink;
  const AnalysisContext context{CancelFlag{}, &sink};
  AnalysisProgress progress(context, AnalysisStep::decode_cache, Progress::indeterminate());
  advance_analysis_progress(progress, 0);
  advance_analysis_progress(progress, 5);
  finish_analysis_progress(progress);
  EXPECT_EQ(sink.lines(), (Lines{"Started decode_cache ?", "Advanced decode_cache ?", "Finished decode_cache ?"}));
}

// With no total the line shows the running sum alone, 3 and then 3 + 4 = 7, and there is no upper
// bound to check against.
TEST(AnalysisProgress, CountWithoutTotalKeepsCounting) {
  RecordingSink sink;
  AnalysisProgress progress(AnalysisContext{CancelFlag{}, &sink}, AnalysisStep::discover_files,
                            Progress::count(0, std::nullopt));
  advance_analysis_progress(progress, 3);
  advance_analysis_progress(progress, 4);
  finish_analysis_progress(progress);
  EXPECT_EQ(sink.lines(), (Lines{"Started discover_files 0", "Advanced discover_files 3", "Advanced discover_files 7",
                                 "Finished discover_files 7"}));
}

// The Started event is handed to the sink directly, standing for the other party that began the
// step. The tagged constructor must take over its count silently, so the list holds one Started
// line.
TEST(AnalysisProgress, ReporterForAStepStartedElsewhereSendsNoSecondStarted) {
  RecordingSink sink;
  const AnalysisContext context{CancelFlag{}, &sink};
  sink.on_analysis_event(AnalysisEvent{AnalysisEvent::Started{AnalysisStep::hash_file, Progress::count(0, 10)}});
  AnalysisProgress progress(AnalysisProgress::started_elsewhere, context, AnalysisStep::hash_file,
                            Progress::count(0, 10));
  advance_analysis_progress(progress, 10);
  finish_analysis_progress(progress);
  EXPECT_EQ(sink.lines(), (Lines{"Started hash_file 0/10", "Advanced hash_file 10/10", "Finished hash_file 10/10"}));
}

TEST(AnalysisProgress, CancellationStopsTheStepWithoutFinished) {
  // Where the flag is raised: before the start, while item 599 of 600 runs, or by the sink on Finished.
  enum class RaiseAt { BeforeStart, LastItem, OnFinished };
  const struct {
    RaiseAt when;
    Lines expected;
  } cases[] = {
      {RaiseAt::BeforeStart, {}},
      {RaiseAt::LastItem,
       {"Started validate_dataset 0/600", "Advanced validate_dataset 256/600", "Advanced validate_dataset 512/600",
        "Advanced validate_dataset 600/600"}},
      {RaiseAt::OnFinished,
       {"Started validate_dataset 0/600", "Advanced validate_dataset 256/600", "Advanced validate_dataset 512/600",
        "Advanced validate_dataset 600/600", "Finished validate_dataset 600/600"}},
  };
  for (const auto& c : cases) {
    CancelFlag flag;
    // This callback runs while finish_analysis_progress is still reporting, so the flag goes up
    // after the loop's second-to-last test and only the closing test can see it. The result is
    // then an error although Finished was already sent.
    RecordingSink sink([&](const AnalysisEvent& event) {
      if (c.when == RaiseAt::OnFinished && std::holds_alternative<AnalysisEvent::Finished>(event.value)) flag.raise();
    });
    if (c.when == RaiseAt::BeforeStart) flag.raise();
    // The context gets its flag before the loop runs, so raising the local flag later works only
    // because both refer to the same state. Item 599 is still ticked after the raise, which is why
    // this case reaches 600/600.
    const auto result = run_item_loop(AnalysisContext{flag, &sink}, 600, [&](std::uint64_t item) {
      if (c.when == RaiseAt::LastItem && item == 599) flag.raise();
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "operation cancelled");
    EXPECT_EQ(sink.lines(), c.expected);
  }
}

TEST(AnalysisProgress, WithoutSinkNothingIsCounted) {
  // Advancing past the total would be a fault if anything were counted.
  AnalysisProgress progress(AnalysisContext{}, AnalysisStep::write_table, Progress::count(0, 1));
  // The first full batch of 2 would already exceed the total of 1. The ten ticks and the extra 5
  // pass because a context without a sink switches counting off in the batch as well as in the
  // reporter.
  ProgressBatch batch(progress, 2);
  for (int i = 0; i < 10; ++i) tick_progress_batch(batch);
  advance_analysis_progress(progress, 5);
  EXPECT_EQ(batch.pending(), 0u);
  finish_analysis_progress(progress);
}

// Each worker owns its batch and shares only the reporter. A thread's 1000 ticks make three
// batches of 256 plus a remainder of 232, so the sink gets 16 Advanced events adding up to 4000.
// The joins must come before the finish, because a later advance would be a fault.
TEST(AnalysisProgress, WorkerThreadsShareOneReporterWithIncreasingCounts) {
  constexpr std::uint64_t kThreads = 4, kItemsPerThread = 1000;
  RecordingSink sink;
  auto progress = start_analysis_progress(AnalysisContext{CancelFlag{}, &sink}, AnalysisStep::score_groups,
                                          kThreads * kItemsPerThread);
  std::vector<std::thread> workers;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      ProgressBatch batch(progress, kItemBatchSize);
      for (std::uint64_t i = 0; i < kItemsPerThread; ++i) tick_progress_batch(batch);
    });
  }
  for (auto& worker : workers) worker.join();
  finish_analysis_progress(progress);

  const auto events = sink.events();
  std::uint64_t last = 0;
  // Skips the first and last events, Started and Finished; std::get throws if anything else lies
  // between them. Strictly rising counts show that adding to the count and sending the event
  // happen as one step, as otherwise a smaller total could overtake a larger one.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const auto& advanced = std::get<AnalysisEvent::Advanced>(events[i].value);
    const auto completed = std::get<Progress::Count>(advanced.progress.value).completed;
    EXPECT_GT(completed, last);
    last = completed;
  }
  EXPECT_EQ(last, kThreads * kItemsPerThread);
  EXPECT_EQ(sink.lines().back(), "Finished score_groups 4000/4000");
}

// The threadsafe style starts the test program again for each death check and runs this test up to
// that statement, so the setup above it must be repeatable. The second argument is matched against
// what the dying process writes to its error output.
TEST(AnalysisProgressDeathTest, BrokenCountsAreProgramFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingSink sink;
  const AnalysisContext context{CancelFlag{}, &sink};
  EXPECT_DEATH(
      {
        auto progress = start_analysis_progress(context, AnalysisStep::write_table, 3);
        advance_analysis_progress(progress, 4);
      },
      "analysis progress exceeds total");
  EXPECT_DEATH(
      {
        AnalysisProgress progress(context, AnalysisStep::read_map_rows, Progress::count(UINT64_MAX, std::nullopt));
        advance_analysis_progress(progress, 1);
      },
      "analysis progress count overflow");
  // The batch size is the largest 64-bit value, so UINT64_MAX - 1 units stay pending instead of
  // being passed on. Adding 2 more would wrap to 0, and the batch has to notice that itself.
  EXPECT_DEATH(
      {
        AnalysisProgress progress(context, AnalysisStep::read_map_rows, Progress::count(0, std::nullopt));
        ProgressBatch batch(progress, UINT64_MAX);
        add_to_progress_batch(batch, UINT64_MAX - 1);
        add_to_progress_batch(batch, 2);
      },
      "analysis batch count overflow");
  EXPECT_DEATH(
      {
        auto progress = start_analysis_progress(context, AnalysisStep::write_table, 3);
        finish_analysis_progress(progress);
        advance_analysis_progress(progress, 1);
      },
      "analysis progress used after it finished");
}

TEST(AnalysisProgressDeathTest, ASinkThatThrowsPoisonsTheReporter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingSink sink([](const AnalysisEvent& event) {
    if (std::holds_alternative<AnalysisEvent::Advanced>(event.value)) throw std::runtime_error("sink defect");
  });
  auto progress = start_analysis_progress(AnalysisContext{CancelFlag{}, &sink}, AnalysisStep::write_table, 100);
  try {
    // The batch still holds a unit while the defect unwinds through it; it must not advance again.
    ProgressBatch batch(progress, 10);
    tick_progress_batch(batch);
    // This direct advance makes the sink throw while the batch holds one tick.
    advance_analysis_progress(progress, 1);
    FAIL() << "the sink's exception was swallowed";
  } catch (const std::runtime_error&) {
  }
  // One Started and one Advanced: the sink records an event before its callback throws, and the
  // batch's end added no third event. From here on the reporter refuses both advancing and
  // finishing.
  EXPECT_EQ(sink.events().size(), 2u);
  EXPECT_DEATH(advance_analysis_progress(progress, 1), "analysis progress poisoned");
  EXPECT_DEATH(finish_analysis_progress(progress), "analysis progress poisoned");
}

}  // namespace
}  // namespace event_test
}  // namespace tarvix::core
