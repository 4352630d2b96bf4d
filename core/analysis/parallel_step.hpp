// Parallel steps of an analysis: one job per item on the worker pool the calling thread works in, the
// step's progress reporter shared by the jobs, the failure of the earliest failing item ending the step,
// and the results handed back in item order, so that they never depend on the number of threads.
// Thread-safety: the jobs run at once on worker threads and may only read what they share; each writes
// its own result. Started and Finished are sent from the calling thread, Advanced from the jobs under
// the reporter's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

// One item's work; it advances the reporter itself when its item is done.
using ParallelItemJob = std::function<Result<void>(std::size_t item, AnalysisProgress& progress)>;

// Runs `job` for items 0 to count - 1 under `step` (total: `units`, one per item when not given, as
// for items that are blocks of units). The flag is read before and after starting the step, at the
// start of every item and once more around Finished; a raised flag or a failure stops the later items
// not yet begun and fails the step with the failure of the earliest failing item, whatever the number
// of threads.
Result<void> run_parallel_items(const AnalysisContext& context, AnalysisStep step, std::size_t count,
                                const ParallelItemJob& job, std::optional<std::uint64_t> units = std::nullopt);

// The same for jobs that give a value: the values come back in item order.
template <typename Value, typename Job>
Result<std::vector<Value>> run_parallel_step(const AnalysisContext& context, AnalysisStep step, std::size_t count,
                                             Job&& job, std::optional<std::uint64_t> units = std::nullopt) {
  std::vector<std::optional<Value>> slots(count);
  TARVIX_TRY(run_parallel_items(
      context, step, count,
      [&](std::size_t item, AnalysisProgress& progress) -> Result<void> {
        Result<Value> value = job(item, progress);
        if (!value) return std::unexpected(std::move(value).error());
        slots[item].emplace(std::move(*value));
        return {};
      },
      units));
  std::vector<Value> values;
  values.reserve(count);
  for (auto& slot : slots) values.push_back(std::move(*slot));
  return values;
}

}  // namespace tarvix::core
