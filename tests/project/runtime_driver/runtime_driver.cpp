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
//   export-lock       takes the shared export lock and holds it until the process ends
//   complete          complete_operation with "revision-1"
//   fail              fail_operation with an I/O error
//   end               drops the operation context (releases the lock)
//   copy-backups      forces the copy fallback of transaction backups
//   crash-at:POINT:PATH  at the transaction point POINT, creates PATH and sleeps until killed
//   crash-at-nth:N:POINT:PATH  the same at the Nth time the point or file call POINT concerns a path
//                     outside the program's own ".tarvix" records
//   move-aside:REL=ASIDE  renames the project file REL to ASIDE, recorded first, as a review sets a blank
//                     aside before it puts its own file in its place
//   begin             opens a transaction named by the operation id
//   write:REL=TEXT    writes TEXT to the project file REL with the atomic write
//   delete:REL        deletes the project file REL
//   commit            commits the transaction
//   rollback          rolls the transaction back explicitly
//   recover           recovers abandoned transactions and prints the count on standard error
//   work-until-cancelled:PATH  announces steps every few milliseconds (creating PATH after the first)
//                     until a check finds the operation cancelled; then rolls the transaction back and
//                     emits the cancelled event
//   execute-until-cancelled:PATH  runs the mutating-operation executor (command normalize) on a project
//                     whose body rewrites "inputs/plates.json", then announces steps as above until a
//                     check finds the operation cancelled
// A failing step prints its error on standard error and ends the process with exit code 3.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/files.hpp"
#include "platform/open_folder.hpp"
#include "platform/project_door.hpp"
#include "platform/write_journal.hpp"
#include "platform/door_testing.hpp"
#include "project/runtime/cancellation.hpp"
#include "project/stages/mutating_operation.hpp"
#include "project/stages/project_dispatcher.hpp"
#include "project/runtime/operation_context.hpp"
#include "project/runtime/runtime_status.hpp"
#include "project/runtime/transaction.hpp"

namespace {

using namespace tarvix;
using namespace tarvix::project;

struct Driver {
  platform::OpenFolder root;
  std::shared_ptr<OperationContext> operation;
  std::optional<OperationTransaction> transaction;
  std::optional<ExportReadLock> export_lock;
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

OperationTransaction take_transaction(Driver& driver) {
  if (!driver.transaction) die("no transaction open");
  OperationTransaction transaction = std::move(*driver.transaction);
  driver.transaction.reset();
  return transaction;
}

// Announces a step every few milliseconds (creating `marker` after the first) until a check fails;
// gives that check's error.
CoreError work_until_cancelled(OperationContext& context, const std::string& marker) {
  for (std::uint64_t step = 0;; ++step) {
    auto checked = emit_step_event_unless_cancelled(context, ProjectStage::normalize, "working", "working",
                                                    core::Progress::count(step, std::nullopt));
    if (!checked) return checked.error();
    if (step == 0) touch(marker);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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
  } else if (verb == "export-lock") {
    auto lock = acquire_export_read_lock(driver.root);
    if (!lock) die(lock.error().message());
    driver.export_lock.emplace(std::move(*lock));
  } else if (verb == "hold") {
    while (true) ::pause();
  } else if (verb == "complete") {
    check(complete_operation(operation(driver), "revision-1"));
  } else if (verb == "fail") {
    check(fail_operation(operation(driver), CoreError::io("driver", std::make_error_code(std::errc::io_error))));
  } else if (verb == "end") {
    driver.operation.reset();
  } else if (verb == "copy-backups") {
    platform::force_backup_copies_for_testing(true);
  } else if (verb == "crash-at") {
    const std::size_t split = argument.find(':');
    const std::string point = argument.substr(0, split), marker = argument.substr(split + 1);
    platform::set_door_call_pause_for_testing([point, marker](std::string_view reached, const std::string&) {
      if (reached != point) return;
      touch(marker);
      while (true) ::pause();
    });
  } else if (verb == "crash-at-nth") {
    const std::size_t first = argument.find(':'), second = argument.find(':', first + 1);
    const int nth = std::stoi(argument.substr(0, first));
    const std::string point = argument.substr(first + 1, second - first - 1), marker = argument.substr(second + 1);
    platform::set_door_call_pause_for_testing(
        [nth, point, marker, seen = 0](std::string_view reached, const std::string& path) mutable {
          if (reached != point || path.find(".tarvix") != std::string::npos || ++seen != nth) return;
          touch(marker);
          while (true) ::pause();
        });
  } else if (verb == "move-aside") {
    const std::size_t split = argument.find('=');
    const platform::Location from = driver.root / argument.substr(0, split), to = driver.root / argument.substr(split + 1);
    if (const auto error = platform::note_rename_beneath(from, to)) die(error.message());
    if (const auto error = platform::rename_through_door(from, to)) die(error.message());
  } else if (verb == "begin") {
    auto transaction = begin_operation_transaction(driver.root, operation(driver).operation_id());
    if (!transaction) die(transaction.error().message());
    driver.transaction.emplace(std::move(*transaction));
  } else if (verb == "write") {
    const std::size_t split = argument.find('=');
    check(platform::write_file_atomically(driver.root / argument.substr(0, split), argument.substr(split + 1)));
  } else if (verb == "delete") {
    // The operation's removal, recorded in its change journal first as every project change is.
    if (const auto error = platform::note_removal_beneath(driver.root / argument)) die(error.message());
    if (platform::remove_file_through_door(driver.root / argument)) die("nothing to delete at " + argument);
  } else if (verb == "commit") {
    check(commit_operation_transaction(take_transaction(driver)));
  } else if (verb == "rollback") {
    auto rolled = roll_back_operation_transaction(take_transaction(driver));
    if (!rolled) die(rolled.error().message());
  } else if (verb == "work-until-cancelled") {
    const auto cancelled = work_until_cancelled(operation(driver), argument);
    if (cancelled.kind() != ErrorKind::Cancelled) die(cancelled.message());
    auto rolled = roll_back_operation_transaction(take_transaction(driver));
    if (!rolled) die(rolled.error().message());
    check(fail_operation(operation(driver), cancelled));
  } else if (verb == "execute-until-cancelled") {
    auto body = [argument](const platform::OpenFolder& root, const OperationOptions&,
                           const std::shared_ptr<OperationContext>& context) -> Result<void> {
      TARVIX_TRY(platform::write_file_no_clobber(root / "inputs/plates.json", "changed", true));
      return std::unexpected(work_until_cancelled(*context, argument));
    };
    const auto project = ResolvedProject::open(driver.root.path());
    if (!project) die(project.error().message());
    auto outcome = run_mutating_operation(*project, ProjectCommand::normalize, body, OperationOptions{});
    if (!outcome) die(outcome.error().message());
  } else if (verb == "recover") {
    auto recovered = recover_abandoned_transactions(driver.root);
    if (!recovered) die(recovered.error().message());
    std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(recovered->rolled_back));
  } else {
    die("unknown step " + std::string(step));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: tarvix-runtime-driver ROOT STEP...");
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(argv[1], error);
  if (error) die(error.message());
  auto opened = platform::OpenFolder::open(root);
  if (!opened) die(opened.error().message());
  Driver driver{*std::move(opened), nullptr, std::nullopt, std::nullopt};
  for (int i = 2; i < argc; ++i) run_step(driver, argv[i]);
  return 0;
}
