// Validation of a checkpoint fixture's comparison file ("comparison.toml") before anything is done
// with it: the schema version, the fixture id, the CSV dialect, and every table with its path, key and
// fields, rule by rule in a fixed order, stopping at the first rule that fails. Table paths are judged
// as text, with both "/" and "\" as separators, so that a fixture is refused or accepted alike on every
// system.
// Thread-safety: stateless; reads the manifest only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "project/checkpoint/checkpoint_fixture.hpp"

namespace tarvix::project {

// Nothing, or CoreError::InvalidConfiguration with the message of the first rule that fails.
Result<void> validate_comparison_file(const FixtureManifest& manifest);

// The name components of a table path: split at "/" and "\", empty and "." components dropped. Two
// table paths name the same file exactly when their components are equal.
std::vector<std::string_view> checkpoint_path_components(std::string_view path);

}  // namespace tarvix::project
