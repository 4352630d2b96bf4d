// The values of the parsed flat command lines: one struct per flat command, each owning its paths and
// the raw option values. The global --force and --output-format travel beside them, never inside.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/arguments/cli_values.hpp"

namespace tarvix::cli {

using Path = std::filesystem::path;

// The flat commands carry paths and the raw option values; turning them into settings records (the
// coordinate policy into the plate-reading settings, a --config file into its settings) is each
// command body's business.
struct Inspect {
  Path input;
};
struct Import {
  Path manifest;
  std::string phenotype;
  Path output;
  bool export_json = false;
  CoordinatePolicy coordinate_policy = CoordinatePolicy::intersection;
  bool lenient = false;
  std::optional<std::uint64_t> threads;
};
struct Normalize {
  Path input;
  Path output;
  bool export_json = false;
  std::optional<Path> config;
};
struct Qc {
  Path input;
  Path output;
  bool include_observations = false;
};
struct Curate {
  Path input;
  Path plan;
  Path decision;
  Path normalized;
  Path qc;
  Path output;
  bool export_json = false;
  std::optional<Path> config;
};
struct Score {
  Path input;
  Path output;
  bool export_json = false;
  std::optional<Path> config;
};
struct Small {
  Path input;
  Path gene_map;
  Path config;
  Path output;
};
struct Interaction {
  Path input;
  Path output;
  std::optional<Path> config;
};
struct Profile {
  Path input;
  Path output;
  std::optional<Path> config;
};
struct Pipeline {
  Path config;
};

}  // namespace tarvix::cli
