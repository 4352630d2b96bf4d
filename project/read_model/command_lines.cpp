/*
 * Joins the program text, the subcommand and the quoted paths into one line, and runs nothing.
 */
#include "project/read_model/command_lines.hpp"

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/runtime/message_path.hpp"

namespace tarvix::project {

// `program` goes in unquoted, so it must already be text the shell accepts as it stands.
std::string threshold_approve_all_line(const platform::OpenFolder& root, std::string_view program) {
  return std::string(program) + " thresholds " + quoted_canonical(platform::Location::outside(root.path())) +
         " --approve-all";
}

std::string threshold_approval_line(const platform::OpenFolder& root, std::string_view program) {
  // Asking the registry keeps the printed path in step with the registered location.
  const platform::Location decision = registered_artifact_path(root, ArtifactKind::ThresholdSelection);
  return std::string(program) + " thresholds " + quoted_canonical(platform::Location::outside(root.path())) + " --apply " +
         quoted_canonical(decision);
}

}  // namespace tarvix::project
