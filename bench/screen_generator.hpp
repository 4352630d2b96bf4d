// Writes a synthetic plate screen for benchmarks and examples: RORO plate files (row, column, size,
// circularity) for conditions x source plates x replicates, and a manifest "manifest.csv" listing
// them. The content depends only on the shape and the seed.
// Thread-safety: each call writes its own folder; calls on different folders may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/ingest/manifest.hpp"

namespace tarvix::bench {

struct ScreenShape {
  std::uint32_t conditions = 10;
  std::uint32_t source_plates = 50;
  std::uint32_t replicates = 4;
  std::uint16_t rows = 32;
  std::uint16_t columns = 48;
  std::uint64_t seed = 2024;
};

struct GeneratedScreen {
  std::filesystem::path manifest;
  std::vector<core::ManifestRecord> records;  // in the order written
  std::uint64_t plate_bytes = 0;              // all plate files together
};

// Writes the screen into `folder` (created when missing; files there are replaced).
GeneratedScreen write_screen(const std::filesystem::path& folder, const ScreenShape& shape);

}  // namespace tarvix::bench
