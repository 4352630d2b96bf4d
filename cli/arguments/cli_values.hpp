// The closed word sets a user may type as argument values: one enumeration each, values in declaration
// order (the ordinal is the position), one exact, case-sensitive command-line word per value.
// Thread-safety: constants and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/domain/branch.hpp"
#include "platform/cli_parser.hpp"

namespace tarvix::cli {

enum class OutputFormat : std::uint8_t { Human, Jsonl };
// The command-line form of the settings' coordinate policy, ordinal for ordinal ("union-missing" here,
// "union_missing" in files).
enum class CoordinatePolicy : std::uint8_t { Strict, UnionMissing, Intersection, PerPlate };
enum class AnalysisProfile : std::uint8_t { QuorvaneCompatibleV1, ScientificV1, ScientificV2 };
// The branch words name the core's own branches, ordinal for ordinal.
using core::Branch;
enum class PlotKind : std::uint8_t { ThresholdLoss, ReproducibilityDensity, CosineDensity, Comparison };
enum class PlotFormat : std::uint8_t { Json, Csv };
enum class CompareMode : std::uint8_t { Averaged, NonAveraged };
enum class FilenamePreset : std::uint8_t { Pao1Batch4, QuorvaneBig };

// Value parsers that store the enumeration itself, for the typed access of the parse result.
platform::ValueParser output_format_values();
platform::ValueParser coordinate_policy_values();
platform::ValueParser analysis_profile_values();
platform::ValueParser branch_values();
platform::ValueParser plot_kind_values();
platform::ValueParser plot_format_values();
platform::ValueParser compare_mode_values();
platform::ValueParser filename_preset_values();

// "QuorvaneCompatibleV1", "ScientificV1", "ScientificV2": how messages and records show a profile.
std::string_view debug_name(AnalysisProfile profile);

}  // namespace tarvix::cli
