// What a committed stage recorded (its stage manifest) and the file stamps inside it, with the reader
// of the record from JSON text. The reader takes the map form (keys in any order, unknown keys skipped,
// a repeated key refused, the first missing required field named in field order) and the array form
// (values in field order; trailing fields with a default may be left out), and checks types only.
// Thread-safety: plain values; the reader works on the caller's reader alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_reader.hpp"
#include "platform/json_value.hpp"

namespace tarvix::project {

struct FileStamp {
  std::string path;  // relative to the project root
  std::uint64_t size = 0;
  unsigned __int128 modified_unix_nanoseconds = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A recorded file: its path relative to the project root and the SHA-256 of its content.
using RecordedFile = std::pair<std::string, std::string>;

struct StageManifest {
  std::optional<std::uint32_t> compatibility_version;
  std::uint32_t schema_version = 0;
  std::string stage;
  std::string tarvix_version;
  std::string configuration_hash;
  std::vector<RecordedFile> inputs;
  std::vector<RecordedFile> outputs;
  bool compatibility_oracle_passed = false;
  std::vector<std::string> compatibility_deviations;
  std::map<std::string, std::string> component_configuration_hashes;
  std::map<std::string, std::vector<std::string>> component_dependencies;
  platform::JsonValue effective_configuration;  // null when absent
  std::string phenotype;
  std::uint64_t random_seed = 0;
  std::optional<std::string> git_commit;
  std::uint64_t started_unix_seconds = 0;
  unsigned __int128 elapsed_milliseconds = 0;
  std::uint64_t warning_count = 0;
  std::uint64_t diagnostic_count = 0;
  std::uint64_t dropped_observation_count = 0;
  std::string executable_sha256;
  std::string source_identity;
  std::optional<std::uint64_t> peak_resident_memory_bytes;
  std::vector<FileStamp> input_metadata;
  std::vector<FileStamp> output_metadata;

  friend bool operator==(const StageManifest&, const StageManifest&) = default;
};

// One manifest from the reader's position; the reader is left just after it. Failures carry the
// position where decoding stopped.
platform::JsonResult<StageManifest> read_stage_manifest_json(platform::JsonReader& reader);

}  // namespace tarvix::project
