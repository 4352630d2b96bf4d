// Parses and converts a command line (without the program word) against the full definition, as the
// program does: the parser's refusal text or the conversion's message on failure.
// Thread-safety: stateless.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_conversion.hpp"
#include "cli/cli_definition.hpp"

namespace tarvix::testing {

inline std::expected<cli::Cli, std::string> convert_words(std::vector<std::string> words) {
  words.insert(words.begin(), "tarvix");
  auto matches = platform::parse_command_line(cli::build_cli_command(), words);
  if (!matches) return std::unexpected(matches.error().text);
  auto converted = cli::cli_from_arg_matches(std::move(*matches));
  if (!converted) return std::unexpected(converted.error().message);
  return std::move(*converted);
}

}  // namespace tarvix::testing
