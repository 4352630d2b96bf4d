// Plate manifests: the list of plate files of a screen, each with the identity of its plate, read
// from comma- or tab-separated text or JSON. A returned list names existing regular files by their
// canonical absolute paths, in plate-key order, with no plate key and no file named twice, each with
// the place it is read from: beneath the project root it lies in, when the reader was given one, so
// that the file is opened through the root's handle and never by its path.
// Thread-safety: stateless; reads of different manifests may run at once.
#pragma once

#include <compare>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/domain/plate_key.hpp"
#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

struct ManifestRecord {
  std::filesystem::path path;
  std::string condition;
  std::optional<std::string> detail;  // absent and empty are different plates
  std::string source_plate;
  std::string batch;
  std::string replicate;
  // Where the file is read: beneath a project root, or by its path. None for a record not read from
  // a list: its file is read by `path`.
  std::optional<platform::Location> place = std::nullopt;

  // The same plate file and identity; where it is read from is not part of the record.
  friend bool operator==(const ManifestRecord& a, const ManifestRecord& b) {
    return a.path == b.path && a.condition == b.condition && a.detail == b.detail &&
           a.source_plate == b.source_plate && a.batch == b.batch && a.replicate == b.replicate;
  }
};

// Where the record's plate file is read from.
platform::Location plate_file_place(const ManifestRecord& record);

PlateKey plate_key(const ManifestRecord& record);

// Plate key first; equal keys by their paths, component by component.
std::strong_ordering compare_manifest_records(const ManifestRecord& a, const ManifestRecord& b);

// The syntax follows the last extension: "json" (exactly) is a JSON array of records, "tsv" (any
// letter case) tab-separated text, anything else comma-separated text. Relative plate paths resolve
// against the manifest's folder. Every listed file is checked (in file order) before any repetition
// (in manifest order).
Result<std::vector<ManifestRecord>> read_plate_manifest(const std::filesystem::path& manifest_path);

// The same, read once, with the SHA-256 of the very bytes the records were read from.
struct ReadManifest {
  std::vector<ManifestRecord> records;
  std::string file_sha256;
  platform::OpenedFileStamp opened;  // of the descriptor the bytes were read through
};
Result<ReadManifest> read_plate_manifest_with_hash(const std::filesystem::path& manifest_path);

// How a list's plate paths are taken. Given a project `root`, a file that lies inside it (told by the
// identity of the folders reached, whatever the spelling) is read beneath the root's handle. With
// `beneath_root`, the list is one the project keeps for itself: its relative plate paths name places
// below the root (not below the list's own folder), each path (as written) handed to `check_relative`
// when it does not plainly name a file there, whose error ends the read.
struct PlateListBase {
  const platform::OpenFolder* root = nullptr;
  bool beneath_root = false;
  std::function<Result<void>(const std::filesystem::path&)> check_relative;
};
Result<ReadManifest> read_plate_manifest_with_hash(const platform::Location& manifest_path,
                                                   const PlateListBase& base);

// The folder a manifest's relative plate paths resolve against (the manifest's own), as given, for
// messages, and made absolute once, so that resolving a path does not ask for the working folder
// again (as given when the working folder cannot be read).
struct ManifestFolder {
  std::filesystem::path given;
  std::filesystem::path absolute;
};
ManifestFolder manifest_folder(const std::filesystem::path& manifest_path);

// Why the plate path a manifest row names leads to no plate file, with the path that shows it.
struct ManifestPathProblem {
  enum class Kind {
    nul_byte,          // `path` as written
    unresolved,        // `path` joined to the folder; `error` is the system's
    not_regular_file,  // `path` resolved
  };
  Kind kind;
  std::filesystem::path path;
  std::string reason;  // for nul_byte and not_regular_file
  std::error_code error;
};

// A plate file as a manifest row names it: its canonical path, and where it is read (beneath the root
// given when it lies inside, else by that path).
struct ManifestRowFile {
  std::filesystem::path canonical;
  platform::Location place;
};

// The regular file that `written`, a plate path from a manifest row, names; a relative one is taken
// from `folder`. Links are followed; a failed type query counts as a file of another type.
std::expected<ManifestRowFile, ManifestPathProblem> resolve_manifest_row_path(const std::filesystem::path& written,
                                                                              const ManifestFolder& folder,
                                                                              const platform::OpenFolder* root);

}  // namespace tarvix::core
