#include "project/read_model/command_lines.hpp"

#include "platform/paths.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/runtime/message_path.hpp"

namespace tarvix::project {

using platform::display_path_canonical;

std::string quote_shell_argument(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string threshold_approve_all_line(const platform::OpenFolder& root, std::string_view program) {
  return std::string(program) + " thresholds " + quote_shell_argument(display_path_canonical(root.path())) +
         " --approve-all";
}

std::string threshold_approval_line(const platform::OpenFolder& root, std::string_view program) {
  const platform::Location decision = registered_artifact_path(root, ArtifactKind::ThresholdSelection);
  return std::string(program) + " thresholds " + quote_shell_argument(display_path_canonical(root.path())) + " --apply " +
         quote_shell_argument(canonical_in_message(decision));
}

}  // namespace tarvix::project
