// The bootstrap resample correlation as the program drew it before its draws were batched, kept to
// time the batched form against: separate x and y arrays, one index drawn and added at a time, from a
// ChaCha20 generator that computes its keystream one block at a time with the round function as it
// was first written. It gives the same bits as the batched form; only the speed differs.
// Thread-safety: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tarvix::bench {

std::optional<double> unbatched_bootstrap_resample_correlation(std::span<const double> x, std::span<const double> y,
                                                               std::uint64_t resample_seed);

}  // namespace tarvix::bench
