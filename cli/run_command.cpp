/*
 * Looks a parsed command up by name in a fixed table and passes the whole Cli by value to the
 * function found there. Each body takes its own alternative out of the command variant and
 * forwards just the global options its runner accepts. The same lookup prunes the root command, so
 * a subcommand missing from the table is dropped from the grammar too.
 */
#include "cli/run_command.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "cli/big/big_runner.hpp"
#include "cli/cli_definition.hpp"
#include "cli/commands/flat_commands.hpp"

namespace tarvix::cli {

namespace {

// The runner takes a flag instead of the format: Jsonl gives true, any other format false.
Result<void> big_body(Cli cli) {
  return big::run_big_command(std::move(std::get<Big>(cli.command).command), cli.force,
                              cli.output_format == OutputFormat::Jsonl);
}
// The table name and the alternative must agree, here and in the bodies below: std::get throws
// std::bad_variant_access on a mismatch.
Result<void> inspect_body(Cli cli) { return run_inspect_command(std::get<Inspect>(cli.command)); }
Result<void> import_body(Cli cli) { return run_import_command(std::get<Import>(cli.command), cli.force, cli.output_format); }
Result<void> normalize_body(Cli cli) {
  return run_normalize_command(std::get<Normalize>(cli.command), cli.force, cli.output_format);
}
Result<void> qc_body(Cli cli) { return run_qc_command(std::get<Qc>(cli.command), cli.force); }
Result<void> curate_body(Cli cli) { return run_curate_command(std::get<Curate>(cli.command), cli.force); }
Result<void> score_body(Cli cli) { return run_score_command(std::get<Score>(cli.command), cli.force); }
Result<void> small_body(Cli cli) { return run_small_command(std::get<Small>(cli.command), cli.force); }
Result<void> interaction_body(Cli cli) {
  return run_interaction_command(std::get<Interaction>(cli.command), cli.force);
}
Result<void> profile_body(Cli cli) { return run_profile_command(std::get<Profile>(cli.command), cli.force); }
Result<void> pipeline_body(Cli cli) {
  return run_pipeline_command(std::get<Pipeline>(cli.command), cli.force, cli.output_format);
}

// A command joins this table, and with it the command line the program accepts, once its body exists.
constexpr std::array kCommandBodies{
    CommandBody{"big", big_body},
    CommandBody{"inspect", inspect_body},     CommandBody{"import", import_body},
    CommandBody{"normalize", normalize_body}, CommandBody{"qc", qc_body},
    CommandBody{"curate", curate_body},       CommandBody{"score", score_body},
    CommandBody{"small", small_body},         CommandBody{"interaction", interaction_body},
    CommandBody{"profile", profile_body},     CommandBody{"pipeline", pipeline_body},
};

// The pointer refers into the static table, so it stays valid after the call; null means no entry
// has exactly this name.
const CommandBody* find_body(std::string_view name) {
  const auto found = std::ranges::find(kCommandBodies, name, &CommandBody::name);
  return found == kCommandBodies.end() ? nullptr : &*found;
}

}  // namespace

std::span<const CommandBody> command_bodies() { return kCommandBodies; }

platform::Command build_offered_cli_command() {
  platform::Command root = build_cli_command();
  // Tests direct subcommands only; a name spelt differently from its table entry removes that
  // subcommand without an error.
  std::erase_if(root.subcommands, [](const platform::Command& sub) { return find_body(sub.name) == nullptr; });
  return root;
}

Result<void> run_command(Cli cli) {
  const CommandBody* body = find_body(command_name(cli.command));
  // Reached when the Cli holds a command that the pruned root would not have offered.
  if (body == nullptr) fault("no body for the command " + std::string(command_name(cli.command)));
  return body->run(std::move(cli));
}

}  // namespace tarvix::cli
