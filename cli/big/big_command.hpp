// The value of one parsed `big` command line: exactly one variant per guided-workflow subcommand, in
// the tree's fixed order, each owning its paths and texts. The global --force and --output-format
// travel beside it, never inside it.
// Thread-safety: plain values.
#pragma once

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
using BigCommand = std::variant<Init, ImportGeneMaps, ImportClusters, Status, Events, Next>;

}  // namespace tarvix::cli::big
