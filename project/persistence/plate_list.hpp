// The records that name files from outside the project's own records (the plate files of the
// prepared plate list "inputs/plates.json" and of the prepare manifest, the prepare request's manifest
// and input folders): a file that lies inside the project root when it is recorded is recorded by its
// path relative to the root and read joined to the root as it is now, so that a project copied or
// moved whole reads its own copies; a file elsewhere is recorded by its canonical path, which names it
// from whatever folder a later command runs in. Which of the two is decided once, from the canonical
// path the command resolved the file to as it took it. Older
// projects recorded plate files inside the root by absolute path in the plate list while the prepare
// manifest stamped them relative to the root: copied or moved, such a project names the files of its
// original, and is told apart here so that the prepare stage counts as stale and the user is sent to
// prepare again.
// Thread-safety: the plate files the comparison last found listed are kept process-wide, by the hash of
// the list's bytes, under a lock; otherwise stateless; reading the plate list resolves its paths on the
// shared worker pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/ingest/manifest.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/project_config.hpp"
#include "project/persistence/stage_manifest.hpp"

namespace tarvix::project {

// What a record keeps of an input read at `place` (entered where it was taken): its path below `root`
// when it lies beneath it, else its canonical path.
std::filesystem::path recorded_input_path(const platform::OpenFolder& root, const platform::Location& place);

// Where a recorded input is found now: a relative path joined to `root`, an absolute one as it is.
std::filesystem::path recorded_input_location(const platform::OpenFolder& root,
                                              const std::filesystem::path& recorded);

// Where an input path a user typed (or a plate file found in a folder typed) leads, entered once: a
// place beneath `root` when it lies inside, else its canonical path. Failures: CoreError::Io at the path
// as given when it cannot be entered or does not exist.
Result<platform::Location> enter_input_path(const platform::OpenFolder& root, const std::filesystem::path& typed);
// The same for a table the user named (a manifest, a plate-information table), refused in the words
// of the table's reader: CoreError::Parse at the path as given, with the system's reason.
Result<platform::Location> enter_input_table(const platform::OpenFolder& root, const std::filesystem::path& typed);

// The request's manifest and input folders entered once, as the command takes them: each a place
// beneath `root` when it lies inside, else its canonical path.
struct EnteredPrepareRequest {
  PrepareRequest canonical;  // the paths by their canonical paths
  std::optional<platform::Location> manifest;
  std::vector<platform::Location> input;
};
// Failures, at the path as given, for the first path that cannot be entered or does not exist: the
// manifest's as enter_input_table gives it, an input folder's CoreError::Io.
Result<EnteredPrepareRequest> enter_prepare_request(const platform::OpenFolder& root, PrepareRequest request);

// The request as the project file keeps it: the manifest and each input folder inside the root
// relative to it, every other path canonical.
PrepareRequest recorded_prepare_request(const platform::OpenFolder& root, const EnteredPrepareRequest& entered);

// The request as it is to be given again in `root` now: a path recorded relative to the root joined to
// it when something lies there; in a project moved or copied from `original`, an absolute path below
// `original` moved below `root`, and a relative one (an older version recorded it as given, from
// whatever folder it ran in) replaced by the project's own copy, the part of it below `original`'s
// folder name found below `root`; so that the project prepares from its own copies. Every other path
// as recorded: a relative one left then names nothing a command could be given. A relative path that
// climbs names no file below the root, and is never looked for there.
PrepareRequest prepare_request_in_root(const platform::OpenFolder& root, PrepareRequest request,
                                       const std::optional<std::filesystem::path>& original);

// Reads "inputs/plates.json" as a plate manifest whose relative plate paths are joined to the resolved
// root (not to "inputs"), with the SHA-256 of the bytes read. Failures: CoreError::Io at the root when
// it cannot be resolved; the corrupt-record refusal naming "inputs/plates.json" for a relative plate
// path that leads outside the project (nothing outside is looked at); otherwise the manifest reader's.
Result<core::ReadManifest> read_prepared_plate_list(const platform::OpenFolder& root);

// How the plate list stands to the prepare manifest that vouches for it.
struct PlateListAgreement {
  // The list names, one for one and in order, the very files whose stamps the manifest holds.
  bool agrees = false;
  // When it does not because the list still names files below another root (the project was moved or
  // copied after an older version prepared it): that root.
  std::optional<std::filesystem::path> original_root;
};

// A list that cannot be read or is not a list of plate records agrees: it names no plate file, and the
// plate manifest reader refuses it (the manifest's stamp of it tells whether it changed). Failures:
// CoreError::Io at the root when it cannot be resolved.
Result<PlateListAgreement> compare_plate_list(const platform::OpenFolder& root, const StageManifest& prepare);

// How such a project is told: as the reason of its prepare stage, or as what an error it causes adds
// after its own text.
enum class MovedProjectText { stage_reason, error_note };
// The stage reason "This project was moved or copied from {original}: its plate list still names the
// plate files there. Rerun prepare with global --force and a manifest of this project's own.", or the
// error note "the project was moved or copied from {original} and its plate list still names the plate
// files there; rerun prepare with global --force and a manifest of the project's own".
std::string moved_project_text(const std::filesystem::path& original_root, MovedProjectText text);

}  // namespace tarvix::project
