// Writes a synthetic plate screen that looks like a measured one: RORO plate files (row, column,
// size, circularity) for conditions x source plates x batches x replicates, a plate manifest listing
// them, and a pipeline run configuration "run.toml". Colony sizes carry what real screens show: a
// strain effect per source-plate position shared by all its plates, a few condition-specific
// sensitive and resistant strains, larger colonies on the outer rows and columns, batch and
// plate-to-plate scale, noise, empty source positions (zero on every plate), now and then a colony
// that failed to pin (zero) or could not be measured (NA). With the plates go the screen's mapping
// inputs: one plate-information table per source plate (row, column, strain: a PAO1 locus tag, "empty"
// at the empty source positions, "control" at a few wild-type positions) and a cluster table that
// assigns every mapped gene to a functional group. The bytes depend only on the shape and the seed.
// Thread-safety: each call writes its own folder; calls on different folders may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/dataset.hpp"
#include "core/ingest/manifest.hpp"
#include "platform/core_error.hpp"

namespace tarvix::tools {

enum class ManifestSyntax : std::uint8_t { csv, tsv };

struct ScreenShape {
  std::uint64_t conditions = 3;  // the first is the untreated "control"
  std::uint64_t source_plates = 2;
  std::uint64_t batches = 2;
  std::uint64_t replicates = 3;
  // When given: exactly this many plates, source plate after source plate (each with every
  // condition, batch and replicate), adding source plates as needed; `source_plates` is ignored.
  std::optional<std::uint64_t> plate_count{};
  core::PlateDimensions dimensions{16, 24};
  std::uint64_t seed = 2024;
  ManifestSyntax manifest_syntax = ManifestSyntax::csv;
  // The run configuration's bundle folder; empty: "bundle" inside the screen's folder.
  std::string bundle_directory{};
};

struct GeneratedScreen {
  std::filesystem::path manifest;
  std::filesystem::path run_config;
  std::vector<core::ManifestRecord> records;  // in manifest order (condition, source, batch, replicate)
  std::uint64_t plate_bytes = 0;              // all plate files together
  std::vector<std::filesystem::path> plate_information_tables;  // one per source plate, in source order
  std::filesystem::path cluster_table;
};

// Refuses a shape with a zero count, more than ten million plates, or a plate size other than
// 8x12, 16x24 and 32x48.
Result<void> check_screen_shape(const ScreenShape& shape);

// Writes the screen into `folder` (created when missing; files of the same names are replaced):
// "plates/<condition>__<source>__<batch>__<replicate>.tsv", "manifest.csv" or "manifest.tsv" listing
// them relative to itself, "run.toml" whose paths are `folder` as given, so they resolve against
// the working directory the way the pipeline reads them, "gene-maps/<source>.csv" for each source
// plate and "clusters.csv".
Result<GeneratedScreen> write_screen(const std::filesystem::path& folder, const ScreenShape& shape);

}  // namespace tarvix::tools
