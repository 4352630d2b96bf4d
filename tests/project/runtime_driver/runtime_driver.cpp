// A scripted project operation run in a process of its own, so that tests can race it from another
// process or kill it at a chosen point.
//   tarvix-runtime-driver ROOT STEP...
// Steps run in order:
//   start:COMMAND     start_operation (project id "project", revision "revision-0")
//   emit:PHASE        a running event with that phase and message
//   mark:PATH         creates the file PATH (absolute), telling the test a point was reached
//   wait:PATH         waits until the file PATH exists
//   sleep:MS          sleeps
//   hold              sleeps until killed
//   complete          complete_operation with "revision-1"
//   fail              fail_operation with an I/O error
//   end               drops the operation context (releases the lock)
// A failing step prints its error on standard error and ends the process with exit code 3.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "project/runtime/operation_context.hpp"

namespace {

using namespace tarvix;
using namespace tarvix::project;

struct Driver {
  std::filesystem::path root;
  std::shared_ptr<OperationContext> operation;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

void check(const Result<void>& result) {
  if (!result) die(result.error().message());
}

ProjectCommand command_named(std::string_view name) {
  for (std::uint8_t code = 0; code <= static_cast<std::uint8_t>(ProjectCommand::configure_calculations); ++code) {
    const auto command = static_cast<ProjectCommand>(code);
    if (project_command_name(command) == name) return command;
  }
  die("unknown command " + std::string(name));
}

void touch(const std::string& path) { std::ofstream(path, std::ios::binary).put('x'); }

OperationContext& operation(Driver& driver) {
  if (!driver.operation) die("no operation started");
  return *driver.operation;
}

void run_step(Driver& driver, std::string_view step) {
  const std::size_t colon = step.find(':');
  const std::string_view verb = step.substr(0, colon);
  const std::string argument(colon == std::string_view::npos ? std::string_view() : step.substr(colon + 1));
  if (verb == "start") {
    auto started = start_operation(driver.root, "project", "revision-0", command_named(argument), OperationOptions{});
    if (!started) die(started.error().message());
    driver.operation = std::move(*started);
  } else if (verb == "emit") {
    EmittedEvent event;
    event.phase = argument;
    event.message = argument;
    check(emit_operation_event(operation(driver), std::move(event)));
  } else if (verb == "mark") {
    touch(argument);
  } else if (verb == "wait") {
    while (!std::filesystem::exists(argument)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } else if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
  } else if (verb == "hold") {
    while (true) ::pause();
  } else if (verb == "complete") {
    check(complete_operation(operation(driver), "revision-1"));
  } else if (verb == "fail") {
    check(fail_operation(operation(driver), CoreError::io("driver", std::make_error_code(std::errc::io_error))));
  } else if (verb == "end") {
    driver.operation.reset();
  } else {
    die("unknown step " + std::string(step));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: tarvix-runtime-driver ROOT STEP...");
  Driver driver{argv[1], nullptr};
  for (int i = 2; i < argc; ++i) run_step(driver, argv[i]);
  return 0;
}
