/*
 * Fetches parsed argument values from ArgMatches, with one named function per value type over the
 * take and take_all templates. Being plain functions, they can be passed to required_argument as
 * its template parameter, which turns an empty result into the error from
 * missing_required_argument. The type asked for must be the one the argument's value parser
 * stored.
 */
#include "cli/arguments/argument_access.hpp"

#include <string>

namespace tarvix::cli {

using platform::ArgMatches;

std::optional<CoordinatePolicy> take_coordinate_policy_argument(ArgMatches& matches, std::string_view id) {
  return matches.take<CoordinatePolicy>(id);
}
std::optional<OutputFormat> take_output_format_argument(ArgMatches& matches, std::string_view id) {
  return matches.take<OutputFormat>(id);
}
std::optional<AnalysisProfile> take_profile_argument(ArgMatches& matches, std::string_view id) {
  return matches.take<AnalysisProfile>(id);
}
std::optional<Branch> take_branch_argument(ArgMatches& matches, std::string_view id) { return matches.take<Branch>(id); }
std::optional<PlotKind> take_plot_argument(ArgMatches& matches, std::string_view id) { return matches.take<PlotKind>(id); }
std::optional<PlotFormat> take_format_argument(ArgMatches& matches, std::string_view id) {
  return matches.take<PlotFormat>(id);
}
std::optional<CompareMode> take_mode_argument(ArgMatches& matches, std::string_view id) {
  return matches.take<CompareMode>(id);
}
std::optional<Path> take_path_argument(ArgMatches& matches, std::string_view id) { return matches.take<Path>(id); }
std::optional<std::string> take_text_argument(ArgMatches& matches, std::string_view id) {
  return matches.take<std::string>(id);
}
// A typed false is still a present value: required_argument tests the optional, not the bool
// inside it.
std::optional<bool> take_bool_argument(ArgMatches& matches, std::string_view id) { return matches.take<bool>(id); }
std::optional<std::uint64_t> take_count_argument(ArgMatches& matches, std::string_view id) {
  return matches.take<std::uint64_t>(id);
}
std::optional<double> take_real_argument(ArgMatches& matches, std::string_view id) { return matches.take<double>(id); }
// The optional wraps the whole list, so required_argument yields the vector itself.
std::optional<std::vector<Path>> take_input_argument(ArgMatches& matches, std::string_view id) {
  return matches.take_all<Path>(id);
}
std::optional<std::vector<std::string>> take_text_list_argument(ArgMatches& matches, std::string_view id) {
  return matches.take_all<std::string>(id);
}

CliConversionError missing_required_argument(std::string_view id) {
  // A literal and a string_view don't join with +, so the id is copied; the message then doesn't
  // depend on the caller's view.
  return {"the following required argument was not provided: " + std::string(id)};
}
CliConversionError missing_subcommand() { return {"a subcommand is required but one was not provided"}; }
CliConversionError unrecognized_subcommand(std::string_view name) {
  return {"the subcommand '" + std::string(name) + "' wasn't recognized"};
}

}  // namespace tarvix::cli
