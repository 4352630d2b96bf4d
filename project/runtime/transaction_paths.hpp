// Inside the transaction module (project/runtime/transaction): which paths a rollback may touch. A path
// a manifest or a change journal names must be a plain relative one below the root, and no link may
// stand on the way to it; an error naming such a path leaves the module with its control characters
// escaped.
// Not for use outside the module.
// Thread-safety: as project/runtime/transaction: the calling thread holds the exclusive operation lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/runtime/transaction.hpp"

namespace tarvix::project::transaction_parts {

// An error on its way out of a rollback or recovery, with a path holding a control character escaped.
CoreError with_path_escaped(CoreError error);
CoreError refuses_link(const platform::Location& path);

// A relative path of plain names, none of them ".tarvix".
bool is_safe_relative_path(std::string_view path);
Result<void> check_not_a_link(const platform::Location& path);
// Every existing prefix of `relative` below the project root must not be a link.
Result<void> check_path_has_no_link(const platform::Location& base, std::string_view relative);
// Why a manifest names what no rollback may touch, if it does.
std::optional<std::string> unsafe_manifest_path(const TransactionManifest& manifest);

// The baseline's paths as keys in component order, and a lookup among them.
std::vector<std::string> baseline_keys(const TransactionManifest& manifest);
bool is_baseline_path(const std::vector<std::string>& keys, const std::string& relative);

}  // namespace tarvix::project::transaction_parts
