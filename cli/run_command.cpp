#include "cli/run_command.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "cli/cli_definition.hpp"

namespace tarvix::cli {

namespace {

// A command joins this table, and with it the command line the program accepts, once its body exists.
constexpr std::array<CommandBody, 0> kCommandBodies{};

const CommandBody* find_body(std::string_view name) {
  const auto found = std::ranges::find(kCommandBodies, name, &CommandBody::name);
  return found == kCommandBodies.end() ? nullptr : &*found;
}

}  // namespace

std::span<const CommandBody> command_bodies() { return kCommandBodies; }

platform::Command build_offered_cli_command() {
  platform::Command root = build_cli_command();
  std::erase_if(root.subcommands, [](const platform::Command& sub) { return find_body(sub.name) == nullptr; });
  return root;
}

Result<void> run_command(Cli cli) {
  const CommandBody* body = find_body(command_name(cli.command));
  if (body == nullptr) fault("no body for the command " + std::string(command_name(cli.command)));
  return body->run(std::move(cli));
}

}  // namespace tarvix::cli
