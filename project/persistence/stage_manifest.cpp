#include "project/persistence/stage_manifest.hpp"

#include <fmt/format.h>

#include "platform/json_record.hpp"

namespace tarvix::project {

using platform::FieldPresence;
using platform::JsonResult;
using platform::RecordFields;
using platform::ValueSource;

namespace {

constexpr auto required = FieldPresence::required;
constexpr auto defaulted = FieldPresence::defaulted;

// A path and its hash: exactly two texts; a third element is refused when the array is closed.
JsonResult<RecordedFile> read_recorded_file(ValueSource& source) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  TARVIX_TRY(source.begin_compound(kExpected, false, true));
  RecordedFile file;
  JsonResult<void> contents = [&]() -> JsonResult<void> {
    std::string* parts[] = {&file.first, &file.second};
    for (std::size_t i = 0; i < 2; ++i) {
      if (!TARVIX_TRY(source.next_element()))
        return std::unexpected(platform::JsonError{fmt::format("invalid length {}, expected {}", i, kExpected), {}});
      *parts[i] = TARVIX_TRY(platform::read_string(source));
    }
    return {};
  }();
  TARVIX_TRY(source.end_compound(platform::CompoundForm::sequence, std::move(contents)));
  return file;
}

// A JSON object read into an ordered map; a key given twice keeps its last value.
template <auto ReadValue>
auto read_text_map(ValueSource& source)
    -> JsonResult<std::map<std::string, typename decltype(ReadValue(source))::value_type>> {
  std::map<std::string, typename decltype(ReadValue(source))::value_type> map;
  TARVIX_TRY(source.begin_compound("a map", true, false));
  JsonResult<void> contents = [&]() -> JsonResult<void> {
    while (const auto key = TARVIX_TRY(source.next_key())) {
      TARVIX_TRY(source.begin_member_value());
      map[*key] = TARVIX_TRY(ReadValue(source));
    }
    return {};
  }();
  TARVIX_TRY(source.end_compound(platform::CompoundForm::map, std::move(contents)));
  return map;
}

JsonResult<FileStamp> read_file_stamp(ValueSource& source) {
  static const auto fields = RecordFields<FileStamp>(platform::struct_expecting("FileStamp"))
                                 .field("path", &FileStamp::path, platform::read_string)
                                 .field("size", &FileStamp::size, platform::read_u64)
                                 .field("modified_unix_nanoseconds", &FileStamp::modified_unix_nanoseconds,
                                        platform::read_u128);
  return fields.read(source);
}

constexpr auto read_recorded_files = platform::read_vector<read_recorded_file>;
constexpr auto read_file_stamps = platform::read_vector<read_file_stamp>;
constexpr auto read_texts = platform::read_vector<platform::read_string>;

}  // namespace

JsonResult<StageManifest> read_stage_manifest_json(platform::JsonReader& reader) {
  using M = StageManifest;
  // The configuration is any JSON value, taken whole from the reader the source walks.
  auto read_configuration = [&reader](ValueSource&) { return reader.read_value(); };
  const auto fields =
      RecordFields<M>(platform::struct_expecting("StageManifest"))
          .field("compatibility_version", &M::compatibility_version, platform::read_optional<platform::read_u32>,
                 defaulted)
          .field("schema_version", &M::schema_version, platform::read_u32, required)
          .field("stage", &M::stage, platform::read_string, required)
          .field("tarvix_version", &M::tarvix_version, platform::read_string, required)
          .field("configuration_hash", &M::configuration_hash, platform::read_string, required)
          .field("inputs", &M::inputs, read_recorded_files, required)
          .field("outputs", &M::outputs, read_recorded_files, required)
          .field("compatibility_oracle_passed", &M::compatibility_oracle_passed, platform::read_bool, required)
          .field("compatibility_deviations", &M::compatibility_deviations, read_texts, defaulted)
          .field("component_configuration_hashes", &M::component_configuration_hashes,
                 read_text_map<platform::read_string>, defaulted)
          .field("component_dependencies", &M::component_dependencies, read_text_map<read_texts>, defaulted)
          .field("effective_configuration", &M::effective_configuration, read_configuration, defaulted)
          .field("phenotype", &M::phenotype, platform::read_string, defaulted)
          .field("random_seed", &M::random_seed, platform::read_u64, defaulted)
          .field("git_commit", &M::git_commit, platform::read_optional<platform::read_string>, defaulted)
          .field("started_unix_seconds", &M::started_unix_seconds, platform::read_u64, defaulted)
          .field("elapsed_milliseconds", &M::elapsed_milliseconds, platform::read_u128, defaulted)
          .field("warning_count", &M::warning_count, platform::read_usize, defaulted)
          .field("diagnostic_count", &M::diagnostic_count, platform::read_usize, defaulted)
          .field("dropped_observation_count", &M::dropped_observation_count, platform::read_usize, defaulted)
          .field("executable_sha256", &M::executable_sha256, platform::read_string, required)
          .field("source_identity", &M::source_identity, platform::read_string, required)
          .field("peak_resident_memory_bytes", &M::peak_resident_memory_bytes,
                 platform::read_optional<platform::read_u64>, defaulted)
          .field("input_metadata", &M::input_metadata, read_file_stamps, defaulted)
          .field("output_metadata", &M::output_metadata, read_file_stamps, defaulted);
  platform::StreamedJsonSource source(reader);
  return fields.read(source);
}

}  // namespace tarvix::project
