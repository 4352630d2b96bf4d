// The value of one parsed `big` command line: exactly one variant per guided-workflow subcommand, in
// the tree's fixed order, each owning its paths and texts. The global --force and --output-format
// travel beside it, never inside it.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_values.hpp"

namespace tarvix::cli::big {

using Path = std::filesystem::path;

struct Init {
  Path project;
  std::string phenotype;
  AnalysisProfile profile = AnalysisProfile::QuorvaneCompatibleV1;
  std::optional<CoordinatePolicy> coordinate_policy;
};

struct PrepareArgs {
  Path project;
  std::optional<Path> manifest;
  std::vector<Path> input;
  bool recursive = false;
  std::vector<std::string> extension;
  std::optional<std::string> filename_regex;
  std::optional<FilenamePreset> filename_preset;
};
struct Prepare {
  PrepareArgs args;
};

struct Normalize {
  Path project;
  std::optional<Path> export_z_audit;
  std::optional<std::uint64_t> threads;  // a typed zero stays a present zero
};

// Either explicit pairs (the n-th source plate with the n-th table) or a folder to detect tables in.
struct ImportGeneMaps {
  Path project;
  std::vector<std::string> source_plate;
  std::vector<Path> input;
  std::optional<Path> input_directory;
  bool preview = false;
  bool yes = false;
};

struct ImportClusters {
  Path project;
  Path input;
};

struct Compare {
  Path project;
  std::optional<CompareMode> mode;
};

struct Status {
  Path project;
  bool watch = false;
  bool json = false;
};

struct Events {
  Path project;
  bool follow = false;
  bool jsonl = false;
};

struct Next {
  Path project;
};

// In the order of the `big` subcommands; a subcommand takes its place here when its body is built.
using BigCommand =
    std::variant<Init, Prepare, Normalize, ImportGeneMaps, ImportClusters, Compare, Status, Events, Next>;

}  // namespace tarvix::cli::big
