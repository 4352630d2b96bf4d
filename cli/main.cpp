// Process entry: the raw arguments go, unconverted, to the program's main function.
#include <fcntl.h>

#include <string>
#include <vector>

#include "cli/program.hpp"
#include "cli/run_command.hpp"
#include "platform/memory.hpp"
#include "platform/termination_cleanup.hpp"

namespace {

// A standard stream started closed keeps its number taken by a read-only /dev/null, so that no file
// the program opens later (a lock, a record) receives what is written to that stream: writing there
// fails, and the program knows its text was not shown.
void reserve_closed_standard_streams() {
  for (int stream = 0; stream <= 2; ++stream) {
    if (::fcntl(stream, F_GETFD) != -1) continue;
    const int reserved = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserved >= 0 && reserved != stream) ::close(reserved);
  }
}

}  // namespace

int main(int argc, char** argv) {
  reserve_closed_standard_streams();
  tarvix::cli::install_fault_exit_code();
  tarvix::platform::install_termination_cleanup();
  tarvix::platform::pad_heap_growth();
  tarvix::platform::advise_huge_pages_for_thread_heap();
  const std::vector<std::string> arguments(argv, argv + argc);
  return tarvix::cli::run_program(tarvix::cli::build_offered_cli_command(), arguments, tarvix::cli::run_command);
}
