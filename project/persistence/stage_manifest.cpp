/*
 * Encodes and decodes the stage manifest around one key table: a key's position in it is the field
 * number that the decoding rows, the encoding switch and the key lookup share. Both decoders run
 * the same field rows over different sources; the text decoder streams from its reader, while the
 * value decoder first settles repeated keys and lifts the configuration out of the tree. The
 * writer encodes one field at a time and gives each piece to the hasher and then to the buffered
 * file, so the hash it returns covers the same bytes it stored. The buffer has to be flushed
 * before the file is committed.
 */
#include "project/persistence/stage_manifest.hpp"

#include <array>
#include <functional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "platform/buffered_file.hpp"
#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/json_writer.hpp"
#include "platform/open_folder.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/canonical_json.hpp"

namespace tarvix::project {

using platform::FieldPresence;
using platform::JsonResult;
using platform::JsonValue;
using platform::JsonWriter;
using platform::RecordFields;
using platform::ValueSource;

namespace {

using FieldPresence::required;
using FieldPresence::defaulted;

// The keys in field order: the order of the written object and of the array form.
constexpr std::array<std::string_view, 25> kFieldKeys = {
    "compatibility_version", "schema_version", "stage", "tarvix_version", "configuration_hash",
    "inputs", "outputs", "compatibility_oracle_passed", "compatibility_deviations",
    "component_configuration_hashes", "component_dependencies", "effective_configuration", "phenotype",
    "random_seed", "git_commit", "started_unix_seconds", "elapsed_milliseconds", "warning_count",
    "diagnostic_count", "dropped_observation_count", "executable_sha256", "source_identity",
    "peak_resident_memory_bytes", "input_metadata", "output_metadata"};
// Has to stay the position of "effective_configuration" in kFieldKeys, counted from 0.
// take_configuration uses it to find the key in an object and as a direct index into the array
// form, so a key inserted earlier in the list moves this number too.
constexpr std::size_t kEffectiveConfigurationField = 11;

// A path and its hash: exactly two texts; a third element is refused when the array is closed.
JsonResult<RecordedFile> read_recorded_file(ValueSource& source) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  // The two flags are the reverse of those in read_text_map: this record is taken as an array,
  // that one as an object.
  TARVIX_TRY(source.begin_compound(kExpected, false, true));
  RecordedFile file;
  // The elements are read inside a lambda so that a failure leaves only the lambda. The outcome is
  // then handed to end_compound, which has to run after a failed element as well as after a good
  // one.
  JsonResult<void> contents = [&]() -> JsonResult<void> {
    std::string* parts[] = {&file.first, &file.second};
    for (std::size_t i = 0; i < 2; ++i) {
      // An array that ends early stops here with the number of elements found: ["a.csv"] fails at
      // i = 1 with "invalid length 1, expected a tuple of size 2".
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
  // The mapped type is taken from what ReadValue yields, so one template serves both the map of
  // texts and the map of text lists.
  std::map<std::string, typename decltype(ReadValue(source))::value_type> map;
  TARVIX_TRY(source.begin_compound("a map", true, false));
  JsonResult<void> contents = [&]() -> JsonResult<void> {
    // An empty result from next_key ends the object. For each key, begin_member_value has to come
    // before the value is read.
    while (const auto key = TARVIX_TRY(source.next_key())) {
      TARVIX_TRY(source.begin_member_value());
      map[*key] = TARVIX_TRY(ReadValue(source));
    }
    return {};
  }();
  TARVIX_TRY(source.end_compound(platform::CompoundForm::map, std::move(contents)));
  return map;
}

constexpr auto read_recorded_files = platform::read_vector<read_recorded_file>;
constexpr auto read_texts = platform::read_vector<platform::read_string>;

using ConfigurationReader = std::function<JsonResult<JsonValue>(ValueSource&)>;

// The field table of both decoders; only the configuration, which is any JSON value, is taken in a
// way of the decoder's own.
RecordFields<StageManifest> manifest_fields(ConfigurationReader read_configuration) {
  using M = StageManifest;
  const auto& k = kFieldKeys;
  // The rows stand in field order because the array form is matched by position. Fields 20 and 21
  // are required, so an array needs at least 22 values even though 8 to 19 have defaults; only the
  // last three may be left out.
  return RecordFields<M>(platform::struct_expecting("StageManifest"))
      .field(k[0], &M::compatibility_version, platform::read_optional<platform::read_u32>, defaulted)
      .field(k[1], &M::schema_version, platform::read_u32, required)
      .field(k[2], &M::stage, platform::read_string, required)
      .field(k[3], &M::tarvix_version, platform::read_string, required)
      .field(k[4], &M::configuration_hash, platform::read_string, required)
      .field(k[5], &M::inputs, read_recorded_files, required)
      .field(k[6], &M::outputs, read_recorded_files, required)
      .field(k[7], &M::compatibility_oracle_passed, platform::read_bool, required)
      .field(k[8], &M::compatibility_deviations, read_texts, defaulted)
      .field(k[9], &M::component_configuration_hashes, read_text_map<platform::read_string>, defaulted)
      .field(k[10], &M::component_dependencies, read_text_map<read_texts>, defaulted)
      .field(k[11], &M::effective_configuration, std::move(read_configuration), defaulted)
      .field(k[12], &M::phenotype, platform::read_string, defaulted)
      .field(k[13], &M::random_seed, platform::read_u64, defaulted)
      .field(k[14], &M::git_commit, platform::read_optional<platform::read_string>, defaulted)
      .field(k[15], &M::started_unix_seconds, platform::read_u64, defaulted)
      .field(k[16], &M::elapsed_milliseconds, platform::read_u128, defaulted)
      .field(k[17], &M::warning_count, platform::read_usize, defaulted)
      .field(k[18], &M::diagnostic_count, platform::read_usize, defaulted)
      .field(k[19], &M::dropped_observation_count, platform::read_usize, defaulted)
      .field(k[20], &M::executable_sha256, platform::read_string, required)
      .field(k[21], &M::source_identity, platform::read_string, required)
      .field(k[22], &M::peak_resident_memory_bytes, platform::read_optional<platform::read_u64>, defaulted)
      .field(k[23], &M::input_metadata, read_file_stamps, defaulted)
      .field(k[24], &M::output_metadata, read_file_stamps, defaulted);
}

// Moves the configuration out of a parsed manifest, leaving null in its place.
JsonValue take_configuration(JsonValue& value) {
  // Stays null when the value has no configuration, or is neither object nor array. The caller
  // then gets a null configuration, and a value of the wrong kind is left for the field table to
  // judge.
  JsonValue* slot = nullptr;
  if (auto* object = std::get_if<platform::JsonObject>(&value.data)) {
    for (auto& member : *object)
      if (member.first == kFieldKeys[kEffectiveConfigurationField]) slot = &member.second;
  } else if (auto* array = std::get_if<platform::JsonArray>(&value.data)) {
    // Index 11 exists only from 12 elements on; a shorter array has left the configuration out.
    if (array->size() > kEffectiveConfigurationField) slot = &(*array)[kEffectiveConfigurationField];
  }
  // The slot is overwritten with null, not erased, so later array elements keep their positions
  // and the field table still meets a value there.
  return slot == nullptr ? JsonValue() : std::exchange(*slot, JsonValue());
}

// Writes each pair as a two-element array, the shape read_recorded_file takes back.
void write_recorded_files(JsonWriter& writer, const std::vector<RecordedFile>& files) {
  writer.begin_array();
  for (const auto& [path, hash] : files) {
    writer.begin_array();
    writer.string(path);
    writer.string(hash);
    writer.end_array();
  }
  writer.end_array();
}

void write_texts(JsonWriter& writer, const std::vector<std::string>& texts) {
  writer.begin_array();
  for (const auto& text : texts) writer.string(text);
  writer.end_array();
}

// A template because the compatibility version has 32 bits and the peak memory 64.
template <typename T>
void write_optional_unsigned(JsonWriter& writer, const std::optional<T>& value) {
  if (value)
    writer.unsigned_integer(*value);
  else
    writer.null();
}

// Writes field `index` with its key.
void write_field(JsonWriter& writer, const StageManifest& m, std::size_t index) {
  writer.key(kFieldKeys[index]);
  // Each case number is the position of its key in kFieldKeys. A new field needs a key, a row in
  // manifest_fields and a case here; a key without a case ends in the fault below.
  switch (index) {
    case 0: return write_optional_unsigned(writer, m.compatibility_version);
    case 1: return writer.unsigned_integer(m.schema_version);
    case 2: return writer.string(m.stage);
    case 3: return writer.string(m.tarvix_version);
    case 4: return writer.string(m.configuration_hash);
    case 5: return write_recorded_files(writer, m.inputs);
    case 6: return write_recorded_files(writer, m.outputs);
    case 7: return writer.boolean(m.compatibility_oracle_passed);
    case 8: return write_texts(writer, m.compatibility_deviations);
    // std::map iterates in key order, so equal maps give equal bytes, and with them an equal
    // manifest hash, without sorting here.
    case 9:
      writer.begin_object();
      for (const auto& [component, hash] : m.component_configuration_hashes) {
        writer.key(component);
        writer.string(hash);
      }
      return writer.end_object();
    case 10:
      writer.begin_object();
      for (const auto& [component, sources] : m.component_dependencies) {
        writer.key(component);
        write_texts(writer, sources);
      }
      return writer.end_object();
    // Sorting makes the bytes independent of the order in which the configuration's members were
    // stored; otherwise equal settings could give different manifest hashes.
    case 11: return writer.value(m.effective_configuration, platform::JsonKeyOrder::sorted);
    case 12: return writer.string(m.phenotype);
    case 13: return writer.unsigned_integer(m.random_seed);
    case 14:
      if (m.git_commit) return writer.string(*m.git_commit);
      return writer.null();
    case 15: return writer.unsigned_integer(m.started_unix_seconds);
    // The member has 128 bits, so it takes its own call; narrowing it to 64 would lose the high
    // part of values from 2^64 up.
    case 16: return writer.unsigned_integer_128(m.elapsed_milliseconds);
    case 17: return writer.unsigned_integer(m.warning_count);
    case 18: return writer.unsigned_integer(m.diagnostic_count);
    case 19: return writer.unsigned_integer(m.dropped_observation_count);
    case 20: return writer.string(m.executable_sha256);
    case 21: return writer.string(m.source_identity);
    case 22: return write_optional_unsigned(writer, m.peak_resident_memory_bytes);
    case 23: return write_file_stamps_json(writer, m.input_metadata);
    case 24: return write_file_stamps_json(writer, m.output_metadata);
    default: fault("stage manifest field index out of range");
  }
}

// A view, not a copy: the text has to outlive the span. In write_stage_manifest the piece lives
// until its write has returned.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::size_t> visit_stage_manifest_field(std::string_view key) {
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i)
    if (kFieldKeys[i] == key) return i;
  return std::nullopt;
}

JsonResult<StageManifest> read_stage_manifest_json(platform::JsonReader& reader) {
  // The configuration is read from the reader itself and the source argument is ignored. Both
  // advance the same reader, so it stands at the configuration's value when this is called and
  // just behind it afterwards.
  const auto fields = manifest_fields([&reader](ValueSource&) { return reader.read_value(); });
  platform::StreamedJsonSource source(reader);
  return fields.read(source);
}

JsonResult<StageManifest> read_stage_manifest_value(JsonValue value) {
  // Has to run before the configuration is taken out, so that both that step and the field table
  // see one member for each key.
  keep_last_of_repeated_keys(value);
  JsonValue configuration = take_configuration(value);
  // The configuration was taken out above; its place holds null, stepped over here.
  const auto fields = manifest_fields([](ValueSource& source) -> JsonResult<JsonValue> {
    auto skipped = source.skip();
    if (!skipped) return std::unexpected(std::move(skipped).error());
    return JsonResult<JsonValue>(std::in_place);
  });
  platform::BufferedJsonSource source(value, platform::BufferedFlavor::value);
  StageManifest manifest = TARVIX_TRY(fields.read(source));
  // Replaces the null that the field reader supplied. A failed decode has already returned, so the
  // configuration is joined only to a complete manifest.
  manifest.effective_configuration = std::move(configuration);
  return manifest;
}

Result<std::string> write_stage_manifest(const platform::Location& target, bool replace, const StageManifest& manifest) {
  const auto existing = replace ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse;
  platform::AtomicFile file = TARVIX_TRY(platform::AtomicFile::create(target, {existing, true}));
  platform::BufferedFileWriter buffer(file, platform::BufferedFileWriter::kTableBuffer);
  platform::Sha256Hasher hasher;
  JsonWriter writer({platform::JsonLayout::compact, JsonNumberStyle::generic});
  writer.begin_object();
  // Taking the output after each field keeps only one field's text in the writer and ensures that
  // no byte is hashed or written twice.
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    write_field(writer, manifest, i);
    // The closing brace joins the piece of the last field, i = 24, and so passes through the same
    // hashing and writing as the rest.
    if (i + 1 == kFieldKeys.size()) writer.end_object();
    const std::string piece = writer.take_output();
    hasher.update(piece);
    if (const auto error = buffer.write(as_bytes(piece))) {
      // The temporary file is given up before returning, but the error still names it, so `file`
      // has to remain usable after the discard.
      file.discard();
      return std::unexpected(platform::naming_failed_write(CoreError::serialization(error.message()), file));
    }
  }
  // The last bytes may still be in the buffer although the hasher has seen them; committing
  // without this flush would store less than the hash covers.
  if (const auto error = buffer.flush()) return std::unexpected(file.fail(error));
  TARVIX_TRY(file.commit());
  return platform::to_hex(hasher.finish());
}

}  // namespace tarvix::project
