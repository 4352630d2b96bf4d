// Process entry: the raw arguments go, unconverted, to the program's main function.
#include <string>
#include <vector>

#include "cli/program.hpp"
#include "cli/run_command.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
  tarvix::cli::install_fault_exit_code();
  tarvix::platform::install_termination_cleanup();
  tarvix::platform::pad_heap_growth();
  tarvix::platform::advise_huge_pages_for_thread_heap();
  const std::vector<std::string> arguments(argv, argv + argc);
  return tarvix::cli::run_program(tarvix::cli::build_offered_cli_command(), arguments, tarvix::cli::run_command);
}
