// `big normalize`: the project, the optional Z audit destination and the optional worker count.
#include "cli/big/normalize_command.hpp"

#include <optional>

#include "cli/big/big_runner.hpp"
#include "cli/big/big_subcommands.hpp"

namespace tarvix::cli::big {

using platform::ArgumentForm;

platform::Command normalize_command() {
  return {.name = "normalize",
          .about = "Import, normalize, and generate compact QC summaries",
          .arguments = {
              project_argument("Initialized Tarvix Big project directory"),
              {.id = "export_z_audit", .form = ArgumentForm::Option, .long_flag = "export-z-audit",
               .value_name = "PATH", .parser = platform::path_values(),
               .help = "Optional expanded observation-level Z audit JSON"},
              threads_argument(),
          }};
}

// Leaving the option out is different from giving a number: the value then stays empty all the way
// into the operation options. A typed zero is turned down later, by refuse_zero_threads.
platform::Argument threads_argument() {
  return {.id = "threads", .form = ArgumentForm::Option, .long_flag = "threads", .value_name = "N",
          .parser = platform::count_values(),
          .help = "Worker threads for this invocation; when absent, the machine's worker-pool setting applies"};
}

// Only the project is required; the audit path and the thread count stay empty optionals when not
// given. The names must match the ids declared in normalize_command and threads_argument.
BigConversion normalize_from(platform::ArgMatches& m) {
  Normalize normalize;
  normalize.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  normalize.export_z_audit = take_path_argument(m, "export_z_audit");
  normalize.threads = take_count_argument(m, "threads");
  return normalize;
}

// An absent count passes, as does 1 or more; only a count that is present and zero fails.
Result<void> refuse_zero_threads(std::optional<std::uint64_t> threads) {
  // Opening the project may already roll back abandoned work: a zero count is refused before that.
  if (threads && *threads == 0) {
    return std::unexpected(CoreError::invalid_configuration("execution threads must be greater than zero"));
  }
  return {};
}

// The check stands first because run_project_operation opens the project. The thread count is set
// on the options before they are moved into that call, and the audit path travels in the request
// instead.
Result<void> run_big_normalize(const Normalize& normalize, bool force, bool jsonl) {
  TARVIX_TRY(refuse_zero_threads(normalize.threads));
  project::OperationOptions options = new_cli_operation_options(force, jsonl);
  options.threads = normalize.threads;
  return run_project_operation(normalize.project, project::request::Normalize{normalize.export_z_audit},
                               std::move(options), jsonl);
}

}  // namespace tarvix::cli::big
