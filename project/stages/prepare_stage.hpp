// The prepare stage, the first of a project: turns a prepare request into the project's list of
// plates. It reads the plate manifest (refusing one without a plate record) or discovers plate files
// in the input folders, checks that
// every plate file exists and that no plate identity repeats, sorts the plates by their keys, writes
// "inputs/plates.json", records the request in "tarvix.json" and commits the stage, whose manifest
// records every plate file with its digest. A plate file, manifest or input folder inside the project
// is recorded relative to its root (plate_list), one elsewhere by its canonical path; the manifest
// and input folders are resolved once, as the stage takes them, and never recorded as typed.
// What a failure leaves: every file is written inside the operation's transaction, so the executor's
// rollback restores the project. The one exception is the list of file names a preset could not
// read, "inputs/unmatched-files.json", which the failure's message sends the user to: it is written
// again after the rollback (kept through StageOperation::keep_record_after_rollback).
// Thread-safety: runs on the operation's thread under its exclusive lock.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/ingest/manifest.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"
#include "project/persistence/stage_operation.hpp"

namespace tarvix::project {

// Runs the stage. `force` (the global --force) lets an existing "inputs/plates.json" and stage
// manifest be replaced; without it the plate list may replace only the placeholder of a project never
// prepared. Failures, in the order met: the request's validation; the stage's start; the manifest
// reader's or the discovery's error (a cancellation or the progress adapter's error first);
// CoreError::Io at a manifest or input folder that could not be resolved as the stage took it;
// InsufficientData "no candidate plate files discovered"; Metadata "{n} candidate filenames did not
// match the selected preset; inspect {path} and use a manifest or custom regex"; CoreError::Io at a
// plate file as the record named it that cannot be resolved; Metadata "duplicate plate identity:
// {key}"; the writes ("output exists" for a committed stage without force); the commit.
// A failure of the plate records a manifest lists (none, a file that cannot be entered, a plate
// identity twice) sets `failed_manifest`, when given, to the manifest as a record names it: the
// file the user is sent to mend.
Result<void> prepare_project_inputs(const platform::OpenFolder& root, const PrepareRequest& request, bool force,
                                    StageOperation& operation,
                                    std::optional<std::filesystem::path>* failed_manifest = nullptr);

// The place of every record's plate file, where it was entered, in record order: the stage's inputs
// beside its definition's.
std::vector<platform::Location> collect_plate_file_paths(std::span<const core::ManifestRecord> records);

}  // namespace tarvix::project
