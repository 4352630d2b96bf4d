// Runs `big profile`: without a preset or override it prints the project's calculation settings as
// pretty JSON (in both output formats) and changes nothing; otherwise it applies the requested
// settings as one ConfigureCalculations operation bound to the revision it read, so that a commit by
// another process in between makes the operation refuse the stale draft.
// Thread-safety: runs on the calling thread.
#pragma once

#include <string>

#include "cli/big/big_command.hpp"
#include "platform/core_error.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::cli::big {

// Any preset or override, even one equal to the value in force, asks for a change.
bool asks_for_calculation_change(const CalculationArgs& args);

// The preset's settings when one is given, else `current`, with every typed override applied on top.
// Only the preset changes the profile.
project::CalculationSettings requested_calculation_settings(const CalculationArgs& args,
                                                            const project::CalculationSettings& current);

// The settings as a pretty JSON document with a closing line feed.
std::string calculation_settings_text(const project::CalculationSettings& settings);

// Runs ConfigureCalculations with `settings` as an operation that expects the project at `revision`
// and reports its outcome; a project that moved on is refused with "draft is based on project
// revision {}; current revision is {}; review it before applying" and left untouched.
Result<void> apply_calculation_settings(const project::ResolvedProject& resolved,
                                        const project::CalculationSettings& settings, std::string revision,
                                        bool force, bool jsonl);

Result<void> run_big_profile(const CalculationArgs& args, bool force, bool jsonl);

}  // namespace tarvix::cli::big
