// Converts a `big` command line against the full definition and takes one alternative of the value,
// failing the test (and giving an empty value) when the line does not convert to it.
// Thread-safety: stateless.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/big/big_command.hpp"
#include "tests/support/converted_cli.hpp"

namespace tarvix::testing {

template <typename Variant>
Variant converted_big_command(const std::vector<std::string>& words) {
  auto cli = convert_words(words);
  EXPECT_TRUE(cli) << (cli ? "" : cli.error());
  if (!cli || !std::holds_alternative<cli::Big>(cli->command)) return {};
  const cli::big::BigCommand& command = std::get<cli::Big>(cli->command).command;
  EXPECT_TRUE(std::holds_alternative<Variant>(command)) << ::testing::PrintToString(words);
  return std::holds_alternative<Variant>(command) ? std::get<Variant>(command) : Variant{};
}

}  // namespace tarvix::testing
