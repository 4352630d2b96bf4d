// Wide profile exports: one branch's profile matrix as one tab-separated table, a record per gene (the
// gene averages) or per mapped position, and a column per treatment. The plain table names its
// identity columns ("gene", and "source_plate", "row", "column" for positions) and labels each
// treatment "condition" or "condition [detail]" in profile column order; the Quorvane-headed table has
// an empty first header cell (or "Gene" over position rows), the legacy treatment labels sorted
// bytewise, and only the gene as row index.
// Thread-safety: runs on the calling thread; the profile set is read once and the writers sort
// references to its profiles.
// On failure nothing is left at or beside the output, which keeps what it held.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/branch.hpp"
#include "core/domain/gene_profile.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// Under the shared export lock, in this order: the destination policy, the readiness of the branch's
// profile cache, reading it (its gene rows alone unless `positions`), the labels, then the write of
// the layout that `positions` and `quorvane` select.
Result<void> export_profiles(const platform::OpenFolder& root, core::Branch branch, bool positions, bool quorvane,
                             const std::filesystem::path& output, bool force);

// The plain label of every column in column order, once the set is valid. Metadata "profile column {}
// has an invalid wide-export label `{}`" for a label that is blank after trimming Unicode white space
// or holds a TAB, LF or CR; Metadata "wide profile label collision: profile column {} and {} both
// display as `{}`" for a label equal to an earlier one ("profile column {}") or to one of the identity
// columns ("a fixed identity column").
Result<std::vector<std::string>> build_wide_export_labels(const core::ProfileSet& set);

// The plain tables, written to `target` (shown in errors as `output`): an existing output without
// `force` is CoreError::Io "output exists; use --force"; a non-finite score fails the write. With
// `recorded_in`, its temporary file is recorded in that project first.
Result<void> write_wide_gene_export(const platform::Location& target, const std::filesystem::path& output,
                                    const core::ProfileSet& set, const std::vector<std::string>& labels, bool force,
                                    const platform::OpenFolder* recorded_in = nullptr);
Result<void> write_wide_position_export(const platform::Location& target, const std::filesystem::path& output,
                                        const core::ProfileSet& set, const std::vector<std::string>& labels,
                                        bool force, const platform::OpenFolder* recorded_in = nullptr);

// Empty for an absent score, the positional text of a finite one; UndefinedStatistic "wide profile
// export contains a non-finite score" otherwise.
Result<std::string> format_wide_score_cell(const std::optional<double>& score);

// The Quorvane-headed table with `columns` (column index, legacy label) in header order, the labels
// borrowed for the call; an existing
// output without `force` is CoreError::Io "output exists"; absent and non-finite scores are empty.
Result<void> write_quorvane_wide_profiles(const platform::Location& target, const std::filesystem::path& output,
                                          bool force, bool positions,
                                          const std::vector<std::pair<std::size_t, std::string_view>>& columns,
                                          const core::ProfileSet& set,
                                          const platform::OpenFolder* recorded_in = nullptr);

}  // namespace tarvix::project
