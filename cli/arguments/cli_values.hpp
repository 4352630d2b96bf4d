// The closed word sets a user may type as argument values: one enumeration each, values in declaration
// order (the ordinal is the position), one exact, case-sensitive command-line word per value. Where the
// settings or the project already name the values, the command line stores their enumeration itself.
// Thread-safety: constants and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/domain/branch.hpp"
#include "core/settings/analysis_profile.hpp"
#include "core/settings/import_settings.hpp"
#include "platform/cli_parser.hpp"
#include "project/persistence/project_config.hpp"

namespace tarvix::cli {

enum class OutputFormat : std::uint8_t { Human, Jsonl };
// The words name the settings' and the project's own values ("union-missing" here, "union_missing" in
// files).
using core::AnalysisProfile;
using core::Branch;
using core::CoordinatePolicy;
using project::CompareMode;
using project::FilenamePreset;
enum class PlotKind : std::uint8_t { ThresholdLoss, ReproducibilityDensity, CosineDensity, Comparison };
enum class PlotFormat : std::uint8_t { Json, Csv };

// Value parsers that store the enumeration itself, for the typed access of the parse result.
platform::ValueParser output_format_values();
platform::ValueParser coordinate_policy_values();
platform::ValueParser analysis_profile_values();
platform::ValueParser branch_values();
platform::ValueParser plot_kind_values();
platform::ValueParser plot_format_values();
platform::ValueParser compare_mode_values();
platform::ValueParser filename_preset_values();

// The word `filename_preset_values` reads as the preset, for a command line the program shows.
std::string_view filename_preset_word(FilenamePreset preset);

}  // namespace tarvix::cli
