// CBOR forms of the pooled replicate reproducibility (`ReproducibilityStatistics`) and of the density
// view built from it (`ReproducibilityDensity`), as they travel inside result files. Writers put one
// entry (key, then the record's map) into a map the caller has opened; readers read one record.
// Readers check form only: not the number of counts against bins, nor any range.
// Thread-safety: stateless; each call uses the encoder or decoder it is given.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/domain/branch.hpp"
#include "core/reproducibility/replicate_reproducibility.hpp"
#include "platform/cbor.hpp"

namespace tarvix::core {

struct ReproducibilityDensity {
  Branch branch = Branch::original;
  std::uint64_t bins = 0;
  std::vector<std::uint64_t> counts;  // bins x bins cells, row after row
  std::uint64_t maximum_pixel_count = 0;
  std::uint64_t plotted_observation_count = 0;
  ReproducibilityStatistics statistics;

  friend bool operator==(const ReproducibilityDensity&, const ReproducibilityDensity&) = default;
};

platform::CborWrite serialize_reproducibility_statistics_cbor(platform::CborEncoder& encoder, std::string_view key,
                                                              const ReproducibilityStatistics& record);
// The entry "seed"; the last entry of a statistics map.
platform::CborWrite serialize_seed_cbor_field(platform::CborEncoder& encoder, std::uint64_t seed);
platform::CborWrite serialize_reproducibility_density_cbor(platform::CborEncoder& encoder, std::string_view key,
                                                           const ReproducibilityDensity& record);

platform::CborRead<ReproducibilityStatistics> deserialize_reproducibility_statistics_cbor(
    platform::CborDecoder& decoder);
platform::CborRead<ReproducibilityDensity> deserialize_reproducibility_density_cbor(platform::CborDecoder& decoder);

// "missing field `counts`" and "missing field `statistics`".
platform::CborDecodeError report_missing_density_counts_field();
platform::CborDecodeError report_missing_density_statistics_field();

}  // namespace tarvix::core
