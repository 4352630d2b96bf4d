#include "cli/program.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/memory_exhaustion.hpp"
#include "project/runtime/message_path.hpp"

namespace tarvix::cli {

namespace {

// False when the stream refused the text: the caller must not report success then.
bool write_text(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

int report_lost_output() {
  write_text(stderr, "error: standard output cannot be written\n");
  return kExitCommandError;
}

int print_stop(const platform::ParseStop& stop) {
  const bool written = write_text(stop.prints_on_stdout() ? stdout : stderr, stop.text);
  if (!written && stop.exit_code() == kExitSuccess) return report_lost_output();
  return stop.exit_code();
}

// A command reports success only if what it printed (a report, a status or warning line) reached its
// stream: a failed write leaves the stream's error flag set. Nothing can be said about a lost standard
// error; the exit code alone tells.
int exit_code_after_success() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return report_lost_output();
  return std::ferror(stderr) ? kExitCommandError : kExitSuccess;
}

extern "C" void exit_on_fault(int) { std::_Exit(kExitFault); }

// A command that runs out of memory has failed like any other, and says so: whatever it had begun to
// write is discarded as its frames unwind.
CoreError memory_exhausted() { return CoreError::invalid_configuration("not enough memory to finish the command"); }

}  // namespace

int run_program(const platform::Command& root, std::span<const std::string> arguments, const CommandRunner& run) {
  auto matches = platform::parse_command_line(root, arguments);
  if (!matches) return print_stop(matches.error());
  auto cli = cli_from_arg_matches(std::move(*matches));
  if (!cli) return print_stop(format_cli_parse_error(cli.error()));
  auto outcome = platform::catch_memory_exhaustion([&] { return run(std::move(*cli)); }, memory_exhausted);
  if (!outcome) {
    write_text(stderr, project::escaped_for_terminal(outcome.error().message()) + "\n");
    return kExitCommandError;
  }
  return exit_code_after_success();
}

void install_fault_exit_code() { std::signal(SIGABRT, exit_on_fault); }

}  // namespace tarvix::cli
