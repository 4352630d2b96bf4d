// Commands as a user pastes them into a POSIX shell, every argument in single quotes (by
// quote_shell_argument, which comes with this header): the approval of the decision file that the
// threshold review writes, which both the next-command line and the review's refusal to blank a
// filled decision file name, and the approval of every plate that the review and the next-command
// line offer when the project recorded one.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/open_folder.hpp"
#include "project/runtime/message_path.hpp"

namespace tarvix::project {

// "{program} thresholds {root} --apply {decision file}": the project root and the review's decision
// file "qc/thresholds.json" in their canonical forms (as given where they cannot be resolved), quoted.
std::string threshold_approval_line(const platform::OpenFolder& root, std::string_view program);
// "{program} thresholds {root} --approve-all", the root as above: the approval a decision file cannot
// hold.
std::string threshold_approve_all_line(const platform::OpenFolder& root, std::string_view program);

}  // namespace tarvix::project
