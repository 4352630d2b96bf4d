// `big status`, `big events` and `big next`: the project argument and on/off flags only.
#include "cli/big/big_subcommands.hpp"

namespace tarvix::cli::big {

// Defines the three commands that take a project and at most two flags, and converts their matches
// into Status, Events and Next. Each id is looked up again by the conversion next to its
// definition, so the two change together. All arguments can be read as required, because a flag
// has a value whether or not it was typed.
platform::Command status_command() {
  return {.name = "status",
          .about = "Report authoritative project state and optionally watch revision changes",
          .arguments = {
              project_argument(kProjectHelp),
              flag_argument("watch", "watch", "Watch authoritative revision and operation changes until interrupted"),
              flag_argument("json", "json", "Write one complete JSON snapshot per update"),
          }};
}

// The two flags are independent: `--watch --json` gives a Status with both set.
BigConversion status_from(platform::ArgMatches& m) {
  Status status;
  status.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  status.watch = TARVIX_TRY(required_argument<take_bool_argument>(m, "watch"));
  status.json = TARVIX_TRY(required_argument<take_bool_argument>(m, "json"));
  return status;
}

platform::Command events_command() {
  return {.name = "events",
          .about = "Read or follow the project-local transient operation event stream",
          .arguments = {
              project_argument(kProjectHelp),
              flag_argument("follow", "follow", "Follow new events until interrupted"),
              flag_argument("jsonl", "jsonl", "Write each event as one JSON object"),
          }};
}

// This jsonl comes from the command's own flag and travels inside the request, unlike the separate
// jsonl parameter that run_big_profile receives.
BigConversion events_from(platform::ArgMatches& m) {
  Events events;
  events.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  events.follow = TARVIX_TRY(required_argument<take_bool_argument>(m, "follow"));
  events.jsonl = TARVIX_TRY(required_argument<take_bool_argument>(m, "jsonl"));
  return events;
}

platform::Command next_command() {
  return {.name = "next", .about = "Print the exact next command", .arguments = {project_argument(kProjectHelp)}};
}

// If the project cannot be taken, the error returns before a Next exists.
BigConversion next_from(platform::ArgMatches& m) {
  return Next{.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"))};
}

}  // namespace tarvix::cli::big
