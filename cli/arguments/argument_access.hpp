// Typed access to a parse result: each argument's value taken out by its type, the required ones
// failing the conversion at once by name, and the failures a conversion reports.
// Thread-safety: pure functions over the caller's parse result; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments/cli_values.hpp"
#include "platform/cli_parser.hpp"

namespace tarvix::cli {

using Path = std::filesystem::path;

// A conversion that found the parse result short of what the definition promises.
struct CliConversionError {
  std::string message;
};

// The three failures of a conversion: "the following required argument was not provided: {id}",
// "a subcommand is required but one was not provided", "the subcommand '{name}' wasn't recognized".
CliConversionError missing_required_argument(std::string_view id);
CliConversionError missing_subcommand();
CliConversionError unrecognized_subcommand(std::string_view name);

// A field that must hold a value: its absence fails the conversion at once, naming the id.
template <auto Take>
auto required_argument(platform::ArgMatches& matches, std::string_view id)
    -> std::expected<typename decltype(Take(matches, id))::value_type, CliConversionError> {
  auto value = Take(matches, id);
  if (!value) return std::unexpected(missing_required_argument(id));
  return std::move(*value);
}

// Typed access: takes the id's value out of the matches; none when it has none. A value stored with
// another type stops the program: the definition and the access disagree.
std::optional<CoordinatePolicy> take_coordinate_policy_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<OutputFormat> take_output_format_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<AnalysisProfile> take_profile_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<Branch> take_branch_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<PlotKind> take_plot_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<PlotFormat> take_format_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<CompareMode> take_mode_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<Path> take_path_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<std::string> take_text_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<bool> take_bool_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<std::uint64_t> take_count_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<double> take_real_argument(platform::ArgMatches& matches, std::string_view id);
// Any other value type the definition stores (the 0-255 percent, a file-name preset).
template <typename T>
std::optional<T> take_typed_argument(platform::ArgMatches& matches, std::string_view id) {
  return matches.take<T>(id);
}
std::optional<std::vector<Path>> take_input_argument(platform::ArgMatches& matches, std::string_view id);
std::optional<std::vector<std::string>> take_text_list_argument(platform::ArgMatches& matches, std::string_view id);

}  // namespace tarvix::cli
