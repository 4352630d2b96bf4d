// What a committed stage recorded (its stage manifest), the compact JSON form it is stored in, and
// its two decoders: from JSON text (straight from a reader) and from a JSON value already parsed.
//
// Written form: one compact object with all 25 keys in field order, absent optional fields as null,
// the two maps with their keys in byte order, the configuration in canonical form, no whitespace and
// no line end. The writer streams through an 8 KiB buffer into a temporary file beside the target,
// flushes it to disk and renames it; without `replace` an existing target is refused ("output exists")
// and the rename itself refuses a target that appeared meanwhile. A failed write leaves the target as
// it was and no temporary file.
//
// Decoders take the map form (keys in any order, unknown keys skipped, the first missing required
// field named in field order) and the array form (values in field order; trailing fields with a
// default may be left out), and check types only. They differ where their inputs differ: the text
// decoder refuses a repeated key and reads the elapsed time with all 128 bits; in a parsed value a
// repeated key keeps its last value, integers end at 64 bits, and an array longer than the record
// fails with "invalid length {n}, expected fewer elements in array".
// Thread-safety: plain values; the codec keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_value.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/file_stamps.hpp"

namespace tarvix::project {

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

// The field number (0 to 24, in field order) of a key, compared byte for byte; none for any other key.
std::optional<std::size_t> visit_stage_manifest_field(std::string_view key);

// One manifest from the reader's position; the reader is left just after it. Failures carry the
// position where decoding stopped.
platform::JsonResult<StageManifest> read_stage_manifest_json(platform::JsonReader& reader);
// One manifest from a parsed value, which it consumes; failures carry no position.
platform::JsonResult<StageManifest> read_stage_manifest_value(platform::JsonValue value);

// Stores the manifest at `target` as described above; gives the SHA-256 (lower-case hexadecimal) of the
// bytes written. Failures: CoreError::Io at the target ("output exists", a failed flush, sync or
// rename), at its folder (creating it or the temporary file), or CoreError::Serialization with the
// text of a write that failed while encoding.
Result<std::string> write_stage_manifest(const platform::Location& target, bool replace, const StageManifest& manifest);

}  // namespace tarvix::project
