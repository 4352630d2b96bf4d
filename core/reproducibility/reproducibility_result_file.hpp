// The "reproducibility" and "reproducibility-density" kinds of result file: the payload records of a
// reproducibility run (pooled and scientific reproducibility before and after curation) and of a
// cached density view, and the files that frame them as kind-tagged result files.
// Thread-safety: stateless functions; each call owns its file, decoder and encoder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/reproducibility/replicate_reproducibility.hpp"
#include "core/reproducibility/reproducibility_cbor.hpp"
#include "core/reproducibility/scientific_reproducibility.hpp"
#include "platform/cbor.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

inline constexpr std::string_view kReproducibilityResultKind = "reproducibility";
inline constexpr std::string_view kReproducibilityDensityResultKind = "reproducibility-density";

struct ReproducibilityResult {
  ReproducibilityStatistics before;
  ReproducibilityStatistics after;
  ScientificReproducibility scientific_before;
  ScientificReproducibility scientific_after;

  friend bool operator==(const ReproducibilityResult&, const ReproducibilityResult&) = default;
};

struct ReproducibilityDensityView {
  std::string revision;
  double axis_minimum = 0.0;  // common axis of both density grids
  double axis_maximum = 0.0;
  ReproducibilityDensity original;
  ReproducibilityDensity curated;

  friend bool operator==(const ReproducibilityDensityView&, const ReproducibilityDensityView&) = default;
};

// A view-cache entry's value with the key it was stored under.
struct CachedViewValue {
  std::string key;
  ReproducibilityDensityView value;

  friend bool operator==(const CachedViewValue&, const CachedViewValue&) = default;
};

// Records are maps of any length form with their fields in any order; unknown keys are skipped, a
// repeated field or a missing one fails, floats accept only CBOR floats.
platform::CborRead<ReproducibilityResult> decode_reproducibility_result_payload(platform::CborDecoder& decoder);
platform::CborRead<CachedViewValue> decode_reproducibility_density_payload(platform::CborDecoder& decoder);

platform::CborWrite encode_reproducibility_result_payload(platform::CborEncoder& encoder,
                                                          const ReproducibilityResult& result);
platform::CborWrite encode_reproducibility_density_payload(platform::CborEncoder& encoder,
                                                           const CachedViewValue& value);

// Writers refuse an existing target unless told to replace it; failures are those of write_result_file.
Result<void> write_reproducibility_result_file(const platform::Location& path, const ReproducibilityResult& result,
                                               bool replace);
Result<ReproducibilityResult> read_reproducibility_result_file(const platform::Location& path);
// The view cache replaces whatever value file it finds; it names the kind (for its own value files
// kReproducibilityDensityResultKind, which the reader below expects).
Result<void> write_reproducibility_density_result(const platform::Location& path, std::string_view kind,
                                                  const CachedViewValue& value);
Result<CachedViewValue> read_reproducibility_density_result(const platform::Location& path);

}  // namespace tarvix::core
