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

#include "cli/arguments/cli_values.hpp"

namespace tarvix::cli::big {

using Path = std::filesystem::path;

// `profile`: a preset to restore and the fixes to override, each absent unless typed.
struct CalculationArgs {
  Path project;
  std::optional<AnalysisProfile> preset;
  std::optional<bool> check_all_replicates;
  std::optional<bool> use_available_replicates;
  std::optional<bool> respect_batch_grouping;
  std::optional<bool> retain_untestable_replicates;
  std::optional<bool> count_available_replicates;
  std::optional<bool> report_unassessed_z;
  std::optional<bool> require_informative_z;
  std::optional<std::uint8_t> minimum_z_coverage_percent;  // 101-255 pass here; the project refuses them
  std::optional<std::uint64_t> minimum_experimental_replicates;
};
struct Profile {
  CalculationArgs args;
};

// `big export` groups the four exports of a project's current records; every one names the project.
struct BigExportCommand {
  // The six Quorvane files into one folder; the front end fills the absent prefix and folder.
  struct Quorvane {
    Path project;
    std::optional<std::string> prefix;
    std::optional<Path> output;
  };
  // One registered table or JSON input mapping (its project-relative path) as CSV or TSV.
  struct Table {
    Path project;
    std::string artifact;
    Path output;
  };
  struct Profiles {
    Path project;
    Path output;
    Branch branch = Branch::original;
    bool positions = false;
    bool quorvane = false;
  };
  struct QuorvaneScores {
    Path project;
    Path output;
    Branch branch = Branch::original;
  };
  std::variant<Quorvane, Table, Profiles, QuorvaneScores> value;
};
struct Export {
  BigExportCommand command;
};

struct Init {
  Path project;
  std::string phenotype;
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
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

// At most one of the three requests: reviewed thresholds (the two plate percentages exclude each
// other), a decision input file, or the approval of a plan that excludes nothing; or none of them.
struct ThresholdArgs {
  Path project;
  std::optional<double> percent_normal_min;
  std::optional<double> percent_outliers_max;
  std::optional<double> mean_p_min;
  std::optional<double> mean_p_variance_max;
  std::optional<double> direct_variance_max;
  std::optional<Path> apply;
  bool approve_all = false;
};
struct Thresholds {
  ThresholdArgs args;
};

struct Score {
  Path project;
  bool export_json = false;
};

struct Compare {
  Path project;
  std::optional<CompareMode> mode;
};

// Every field is filled (defaults included); each figure reads only its own.
struct PlotData {
  Path project;
  PlotKind plot = PlotKind::ThresholdLoss;
  PlotFormat format = PlotFormat::Json;
  Branch branch = Branch::original;
  std::uint64_t bins = 64;
  std::uint64_t points = 161;
  bool include_different_operons = false;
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

struct Check {
  Path project;
  bool deep = false;  // also re-hash the recorded files and follow the contents along their lineage
};

struct Repair {
  Path project;
};

struct Run {
  Path project;
  std::optional<std::uint64_t> threads;  // a typed zero stays a present zero
};

// `big checkpoint` groups one subcommand, `compare`; it names no project.
struct CheckpointCommand {
  struct Compare {
    Path expected;  // the fixture folder
    Path actual;    // the audit run's folder
    std::optional<Path> report;
    std::uint64_t max_differences = 100;
  };
  std::variant<Compare> value;
};
struct Checkpoint {
  CheckpointCommand command;
};

// In the order of the `big` subcommands; a subcommand takes its place here when its body is built.
using BigCommand =
    std::variant<Profile, Export, Init, Prepare, Normalize, ImportGeneMaps, ImportClusters, Thresholds, Score, Compare, PlotData, Status, Events, Next, Check, Repair, Run, Checkpoint>;

}  // namespace tarvix::cli::big
