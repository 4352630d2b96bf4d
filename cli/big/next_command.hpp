// The next-command line: the project's next step as one line a user can paste into a POSIX shell
// (every argument in single quotes), the instruction to fill an input file first where the step needs
// one, or the final comparison summary's path when every stage is complete; the threshold step is the
// review until the review has written its decision file, then the approval of that file; after a
// normalize that failed on plate files that cannot be read, the files to mend and the prepare that takes
// them in again. Built afresh from the project's current state (and its last operation) on every call.
// Thread-safety: stateless; reads the project without taking a lock.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/read_model/command_lines.hpp"
#include "project/read_model/project_snapshot.hpp"
#include "project/runtime/project_stage.hpp"

namespace tarvix::cli::big {

// The line without its line feed; fails when the next actions, or for a prepare step the project
// file, cannot be read.
Result<std::string> build_next_command_line(const project::ResolvedProject& project);
// The same line from next actions already at hand (a snapshot's), for the project at `root`.
Result<std::string> next_command_line_of(std::span<const project::NextAction> actions,
                                         const platform::OpenFolder& root);

// Every argument of a line is quoted this way.
using project::quote_shell_argument;

// The line that runs `stage` again over what it wrote, "tarvix --force big {stage} {project}", with
// prepare's recorded request (as the next-command line gives it) and the threshold step as the
// next-command line gives it; fails when the project file cannot be read for a prepare step.
Result<std::string> rerun_stage_line(const platform::OpenFolder& root, project::ProjectStage stage);

// The line for a prepare step of a project that recorded no preparation yet.
std::string plates_manifest_next_line(const platform::OpenFolder& root, std::string_view program,
                                      std::string_view project_argument);

}  // namespace tarvix::cli::big
