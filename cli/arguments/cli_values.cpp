/*
 * Maps command-line words to enumeration values by position, so each word list must keep the
 * declaration order of its enumeration. For example, "cosine-density" stands third and gives
 * PlotKind::CosineDensity, ordinal 2; swapped words would still compile but select the wrong
 * value.
 */
#include "cli/arguments/cli_values.hpp"

#include <array>
#include <string>
#include <vector>

namespace tarvix::cli {
namespace {

// Shared by the parser and filename_preset_word, so a preset is shown with the same word that is
// read.
constexpr std::array<std::string_view, 2> filename_preset_words = {"pao1-batch4", "quorvane-big"};

}  // namespace

using platform::enumeration_values;
using platform::ValueParser;

ValueParser output_format_values() { return enumeration_values<OutputFormat>({"human", "jsonl"}); }

ValueParser coordinate_policy_values() {
  return enumeration_values<CoordinatePolicy>({"strict", "union-missing", "intersection", "per-plate"});
}

ValueParser analysis_profile_values() {
  return enumeration_values<AnalysisProfile>({"quorvane-compatible-v1", "scientific-v1", "scientific-v2"});
}

ValueParser branch_values() { return enumeration_values<Branch>({"original", "curated"}); }

ValueParser plot_kind_values() {
  return enumeration_values<PlotKind>({"threshold-loss", "reproducibility-density", "cosine-density", "comparison"});
}

ValueParser plot_format_values() { return enumeration_values<PlotFormat>({"json", "csv"}); }

ValueParser compare_mode_values() { return enumeration_values<CompareMode>({"averaged", "non-averaged"}); }

ValueParser filename_preset_values() {
  return enumeration_values<FilenamePreset>(
      std::vector<std::string>(filename_preset_words.begin(), filename_preset_words.end()));
}

std::string_view filename_preset_word(FilenamePreset preset) {
  // The preset's ordinal is used as an unchecked index, so it must be 0 or 1.
  return filename_preset_words[static_cast<std::size_t>(preset)];
}

}  // namespace tarvix::cli
