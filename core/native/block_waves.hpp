// The pipeline the large native files are written through: the file's blocks are produced on the worker
// pool a wave at a time, and each wave is handed over in block order while the next one is produced.
// The block boundaries are the caller's and fixed, so what is handed over never depends on the number of
// threads. Two waves of block buffers are held and reused from wave to wave: large fresh buffers cost a
// page fault per page, which can cost more than filling them.
// Thread-safety: `produce` runs on several workers at once, each on a block of its own; `hand_over`
// runs on one thread at a time (not always the calling one) beside the production of the next wave;
// `after_wave` runs on the calling thread once both are done.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "platform/workers.hpp"

namespace tarvix::core {

// Calls produce(block, buffer) for every block in [0, blocks), `blocks_per_wave` at once, then
// hand_over(first_block, wave) and after_wave(first_block, wave) for each wave in order. A buffer holds
// the block it held two waves before, for `produce` to reuse. Either of the last two stops the
// pipeline by returning false; the pipeline then gives false.
template <typename Buffer, typename Produce, typename HandOver, typename AfterWave>
bool run_block_waves(std::size_t blocks, std::size_t blocks_per_wave, const Produce& produce,
                     const HandOver& hand_over, const AfterWave& after_wave) {
  if (blocks == 0) return true;
  blocks_per_wave = std::max<std::size_t>(blocks_per_wave, 1);
  const platform::WorkerPool pool = platform::WorkerPool::shared_default();
  std::vector<Buffer> ready(std::min(blocks_per_wave, blocks)), next(ready.size());
  std::size_t ready_count = ready.size();
  pool.for_each_index(ready_count, [&](std::size_t b) { produce(b, ready[b]); });
  for (std::size_t first = 0; first < blocks; first += blocks_per_wave) {
    const std::size_t next_first = first + blocks_per_wave;
    const std::size_t next_count = next_first < blocks ? std::min(blocks_per_wave, blocks - next_first) : 0;
    bool handed_over = true;
    // Index 0 hands the ready wave over; the others produce the next one meanwhile.
    pool.for_each_index(next_count + 1, [&](std::size_t i) {
      if (i > 0) {
        produce(next_first + i - 1, next[i - 1]);
      } else {
        handed_over = hand_over(first, std::span<Buffer>(ready.data(), ready_count));
      }
    });
    if (!handed_over || !after_wave(first, std::span<Buffer>(ready.data(), ready_count))) return false;
    std::swap(ready, next);
    ready_count = next_count;
  }
  return true;
}

}  // namespace tarvix::core
