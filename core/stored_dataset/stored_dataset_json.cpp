/*
 * Turns a stored dataset into compact JSON and back. Reading gathers the whole input into one
 * string, splits off the `stage` tag and runs that stage's field table over the buffered rest; the
 * tables nest, a record's reader being named in the table of the record around it. Writing walks
 * the same tree by hand and passes its text to the sink piece by piece through StreamedDocument.
 * Apart from the stage and origin names, the key texts are spelled separately in the two halves,
 * so a key added or renamed in one has to change in the other as well.
 */
#include "core/stored_dataset/stored_dataset_json.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/domain/domain_json.hpp"
#include "core/settings/import_settings.hpp"
#include "core/settings/normalization_settings.hpp"
#include "core/settings/settings_read.hpp"
#include "platform/buffered_file.hpp"
#include "platform/codec_failure.hpp"
#include "platform/files.hpp"
#include "platform/io_stream.hpp"
#include "platform/json_reader.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {
namespace {

using platform::FieldPresence;
using platform::JsonResult;
using platform::JsonWriter;
using platform::RecordFields;
using platform::ValueSource;

// Marks keys that may be missing from the input. The writers below still put out each key marked
// this way, with null or an empty list where there is nothing to say.
constexpr auto optional_field = FieldPresence::optional;
constexpr auto read_optional_text = platform::read_optional<platform::read_string>;

// ---- Reading ----------------------------------------------------------------------------------

const RecordFields<ExternalContractIdentity>& contract_fields() {
  // Built on the first call and shared by later reads; the language makes that first
  // initialization safe across threads, and the table is const afterwards. The other `_fields`
  // functions work the same way. The key texts here are those of the `contract` object in
  // write_external.
  static const auto fields =
      RecordFields<ExternalContractIdentity>(platform::struct_expecting("ExternalContractIdentity"))
          .field("adapter_schema", &ExternalContractIdentity::adapter_schema, platform::read_string)
          .field("adapter_version", &ExternalContractIdentity::adapter_version, platform::read_u32)
          .field("reference_version", &ExternalContractIdentity::reference_version, platform::read_string)
          .field("contract_hash", &ExternalContractIdentity::contract_hash, platform::read_string);
  return fields;
}

JsonResult<ExternalContractIdentity> read_contract(ValueSource& source) { return contract_fields().read(source); }

const RecordFields<ExternalSourceIdentity>& source_identity_fields() {
  static const auto fields = RecordFields<ExternalSourceIdentity>(platform::struct_expecting("ExternalSourceIdentity"))
                                 .field("canonical_path", &ExternalSourceIdentity::canonical_path, platform::read_string)
                                 .field("sha256", &ExternalSourceIdentity::sha256, platform::read_string)
                                 .field("size", &ExternalSourceIdentity::size, platform::read_u64);
  return fields;
}

JsonResult<ExternalSourceIdentity> read_source_identity(ValueSource& source) {
  return source_identity_fields().read(source);
}

// A recovered setting: an array of exactly a name and a value.
JsonResult<std::pair<std::string, std::string>> read_setting_pair(ValueSource& source) {
  // Serves both as the expectation given to begin_compound and as the tail of the length message,
  // so the two cannot drift apart.
  constexpr std::string_view expecting = "a tuple of size 2";
  TARVIX_TRY(source.begin_compound(expecting, false, true));
  std::pair<std::string, std::string> pair;
  // The elements are read inside a lambda so that a failure in TARVIX_TRY leaves only the lambda.
  // The outcome, good or bad, then reaches end_compound instead of skipping it.
  JsonResult<void> contents = [&]() -> JsonResult<void> {
    std::string* parts[] = {&pair.first, &pair.second};
    for (std::size_t i = 0; i < 2; ++i) {
      // The index doubles as the count of elements found: `["name"]` stops at i = 1 with "invalid
      // length 1, expected a tuple of size 2", and `[]` stops at i = 0 with length 0.
      if (!TARVIX_TRY(source.next_element()))
        return std::unexpected(platform::JsonError{fmt::format("invalid length {}, expected {}", i, expecting), std::nullopt});
      *parts[i] = TARVIX_TRY(platform::read_string(source));
    }
    return {};
  }();
  // The loop asks for two elements and no more, so an array with a third one is left for this call
  // to deal with.
  TARVIX_TRY(source.end_compound(platform::CompoundForm::sequence, std::move(contents)));
  return pair;
}

const RecordFields<ExternalArtifactProvenance>& external_fields() {
  using E = ExternalArtifactProvenance;
  // No field here carries the optional mark. write_external accordingly puts out an empty list as
  // `[]` rather than dropping its key.
  static const auto fields =
      RecordFields<E>(platform::struct_expecting("ExternalArtifactProvenance"))
          .field("contract", &E::contract, read_contract)
          .field("sources", &E::sources, platform::read_vector<read_source_identity>)
          .field("canonical_content_hash", &E::canonical_content_hash, platform::read_string)
          .field("recovered_settings", &E::recovered_settings, platform::read_vector<read_setting_pair>)
          .field("unrecoverable_settings", &E::unrecoverable_settings, platform::read_vector<platform::read_string>)
          .field("validation_warnings", &E::validation_warnings, platform::read_vector<platform::read_string>)
          .field("imported_unix_seconds", &E::imported_unix_seconds, platform::read_u64)
          .field("tarvix_executable_sha256", &E::tarvix_executable_sha256, platform::read_string)
          .field("tarvix_source_identity", &E::tarvix_source_identity, platform::read_string);
  return fields;
}

JsonResult<ExternalArtifactProvenance> read_external(ValueSource& source) { return external_fields().read(source); }

const RecordFields<ArtifactProvenance>& artifact_provenance_fields() {
  using A = ArtifactProvenance;
  // All of these are optional, so an empty object reads as a provenance with nothing set. The key
  // `external` brings in the whole nested record through read_external when it is neither missing
  // nor null.
  static const auto fields =
      RecordFields<A>(platform::struct_expecting("ArtifactProvenance"))
          .field("parent_artifact_hash", &A::parent_artifact_hash, read_optional_text, optional_field)
          .field("manifest_hash", &A::manifest_hash, read_optional_text, optional_field)
          .field("exclusion_plan_hash", &A::exclusion_plan_hash, read_optional_text, optional_field)
          .field("external", &A::external, platform::read_optional<read_external>, optional_field);
  return fields;
}

const RecordFields<Provenance>& plate_provenance_fields() {
  // The modification time may be missing or null, and both leave it unset; the writer uses null.
  static const auto fields =
      RecordFields<Provenance>(platform::struct_expecting("Provenance"))
          .field("source_path", &Provenance::source_path, platform::read_string)
          .field("source_size", &Provenance::source_size, platform::read_u64)
          .field("modified_unix_seconds", &Provenance::modified_unix_seconds,
                 platform::read_optional<platform::read_u64>, optional_field);
  return fields;
}

JsonResult<Provenance> read_plate_provenance(ValueSource& source) { return plate_provenance_fields().read(source); }

const RecordFields<Plate>& plate_fields() {
  // In `values` a null is an absent value, so `[1.5,null]` gives one number and one empty
  // optional. Since the writer puts out non-finite numbers as null too, such a number comes back
  // as absent and not as itself.
  static const auto fields =
      RecordFields<Plate>(platform::struct_expecting("Plate"))
          .field("key", &Plate::key, read_plate_key)
          .field("dimensions", &Plate::dimensions, read_plate_dimensions)
          .field("phenotype", &Plate::phenotype, platform::read_string)
          .field("values", &Plate::values, platform::read_vector<platform::read_optional<platform::read_f64>>)
          // Absent is the empty list; null is refused.
          .field("coordinate_present", &Plate::coordinate_present, platform::read_vector<platform::read_bool>,
                 optional_field)
          .field("provenance", &Plate::provenance, platform::read_optional<read_plate_provenance>, optional_field);
  return fields;
}

JsonResult<Plate> read_plate(ValueSource& source) { return plate_fields().read(source); }

const RecordFields<DatasetData>& dataset_data_fields() {
  static const auto fields = RecordFields<DatasetData>(platform::struct_expecting("DatasetData"))
                                 .field("phenotype", &DatasetData::phenotype, platform::read_string)
                                 .field("plates", &DatasetData::plates, platform::read_vector<read_plate>);
  return fields;
}

JsonResult<DatasetData> read_dataset_data(ValueSource& source) { return dataset_data_fields().read(source); }

const RecordFields<ImportedDataset>& imported_dataset_fields() {
  // A record of one field, yet it is a level of its own in the file: in both stages the plates sit
  // under `dataset`, then `data`, then `plates`.
  static const auto fields = RecordFields<ImportedDataset>(platform::struct_expecting("ImportedDataset"))
                                 .field("data", &ImportedDataset::data, read_dataset_data);
  return fields;
}

JsonResult<ImportedDataset> read_imported_dataset(ValueSource& source) {
  return imported_dataset_fields().read(source);
}

// The position carries the meaning: 0 is direct and 1 is curated, both in read_normalized_origin
// and in write_json_field_normalized_dataset.
constexpr std::array<std::string_view, 2> kOriginNames = {"direct", "curated"};

JsonResult<NormalizedOrigin> read_normalized_origin(ValueSource& source) {
  const std::size_t index = TARVIX_TRY(platform::read_unit_enum(source, kOriginNames));
  // The index points into kOriginNames, so whatever is not 0 is 1. A third origin would need its
  // own case here and in the writer, or it would pass as curated.
  return index == 0 ? NormalizedOrigin::direct : NormalizedOrigin::curated;
}

const RecordFields<NormalizedDataset>& normalized_dataset_fields() {
  static const auto fields = RecordFields<NormalizedDataset>(platform::struct_expecting("NormalizedDataset"))
                                 .field("data", &NormalizedDataset::data, read_dataset_data)
                                 .field("normalization", &NormalizedDataset::normalization, read_normalization_config)
                                 .field("origin", &NormalizedDataset::origin, read_normalized_origin);
  return fields;
}

JsonResult<NormalizedDataset> read_normalized_dataset(ValueSource& source) {
  return normalized_dataset_fields().read(source);
}

constexpr std::string_view kStoredDatasetName = "StoredDataset";

const RecordFields<StoredDataset::Imported>& imported_fields() {
  using I = StoredDataset::Imported;
  // `provenance` has no optional mark although the fields inside it do. The writer matches this by
  // putting out the object even when nothing in it is set.
  static const auto fields =
      RecordFields<I>(platform::struct_variant_expecting(kStoredDatasetName, "Imported"))
          .field("creator_version", &I::creator_version, platform::read_string)
          .field("profile", &I::profile, read_analysis_profile)
          .field("provenance", &I::provenance, read_artifact_provenance)
          .field("import_configuration", &I::import_configuration, platform::read_optional<read_roro_config>,
                 optional_field)
          .field("dataset", &I::dataset, read_imported_dataset);
  return fields;
}

const RecordFields<StoredDataset::Normalized>& normalized_fields() {
  using N = StoredDataset::Normalized;
  // Differs from the imported stage in two ways: there is no `import_configuration`, and `dataset`
  // also holds the normalization settings and the origin.
  static const auto fields = RecordFields<N>(platform::struct_variant_expecting(kStoredDatasetName, "Normalized"))
                                 .field("creator_version", &N::creator_version, platform::read_string)
                                 .field("profile", &N::profile, read_analysis_profile)
                                 .field("provenance", &N::provenance, read_artifact_provenance)
                                 .field("dataset", &N::dataset, read_normalized_dataset);
  return fields;
}

// The order is shared by read_stored_dataset_text, where variant 0 builds Imported, and by
// write_imported and write_normalized, which take entries 0 and 1. Swapping the texts would still
// round-trip new files, but an imported file written earlier would then be read with the table of
// the normalized stage.
constexpr std::array<std::string_view, 2> kStageNames = {"imported", "normalized"};

JsonResult<StoredDataset> read_stored_dataset_text(std::string_view text) {
  platform::JsonReader reader(text, platform::JsonPositionMode::stream);
  // The tag lies among the record's own keys, so the table to use is known only once the tag has
  // been found. The remaining fields are therefore buffered in `tagged.content` and read from
  // there in a second step.
  const platform::TaggedContent tagged = TARVIX_TRY(
      platform::read_internally_tagged(reader, "internally tagged enum StoredDataset", "stage", kStageNames));
  // The stage's record is built before the rest of the input is looked at, so its failures come
  // before a complaint about trailing characters.
  platform::BufferedJsonSource content(tagged.content, platform::BufferedFlavor::tagged_content);
  // Each branch names the variant type because Imported and Normalized have no common type for the
  // conditional operator. Only the table of the chosen stage is run.
  StoredDataset stored{tagged.variant == 0
                           ? decltype(StoredDataset::value){TARVIX_TRY(imported_fields().read(content))}
                           : decltype(StoredDataset::value){TARVIX_TRY(normalized_fields().read(content))}};
  TARVIX_TRY(reader.finish());
  return stored;
}

// Reads the input through one 64 KiB buffer into a single string, because the JSON reader works on
// a text that is complete. Unlike on the writing side, memory use grows with the size of the
// document.
Result<std::string> read_all(platform::ByteSource& input) {
  std::string text;
  std::vector<std::uint8_t> chunk(65536);
  if (const auto error = platform::append_chunks(input, chunk, text))
    return std::unexpected(platform::io_error_to_serialization_error(error));
  return text;
}

// ---- Writing ----------------------------------------------------------------------------------

// A compact writer whose text is handed to the sink in pieces, so the document never stands whole in
// memory.
class StreamedDocument {
 public:
  // Values written between two hand-overs inside one plate.
  static constexpr std::size_t kValuesPerPiece = 1024;

  // The sink is held by reference and has to outlive this object.
  explicit StreamedDocument(platform::ByteSink& sink)
      : sink_(sink), writer_({platform::JsonLayout::compact, JsonNumberStyle::flat}) {}

  // Text written through this reference stays in the writer until hand_over is called. Whoever
  // writes last must therefore hand over once more, or the tail of the document never reaches the
  // sink.
  JsonWriter& writer() { return writer_; }

  // A sink failure fails the document with the I/O error's own text.
  Result<void> hand_over() {
    // Takes away the text gathered so far but not the writer's place in the document, so a
    // hand-over may fall in the middle of an open array, as it does in write_plate.
    const std::string piece = writer_.take_output();
    // With nothing gathered since the last call the sink is left alone, so a hand-over too many
    // costs nothing.
    if (piece.empty()) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
    if (const auto error = sink_.write({bytes, piece.size()}))
      return std::unexpected(platform::io_error_to_serialization_error(error));
    return {};
  }

 private:
  platform::ByteSink& sink_;
  JsonWriter writer_;
};

void write_string_list(JsonWriter& writer, const std::vector<std::string>& texts) {
  writer.begin_array();
  for (const std::string& text : texts) writer.string(text);
  writer.end_array();
}

// Writes into the writer's buffer only and so has no failure to report. Its text waits there until
// the first hand-over, which comes from a plate or, with no plates, from the end of the document.
void write_external(JsonWriter& writer, const ExternalArtifactProvenance& external) {
  writer.begin_object();
  writer.key("contract");
  writer.begin_object();
  writer.key("adapter_schema");
  writer.string(external.contract.adapter_schema);
  writer.key("adapter_version");
  writer.unsigned_integer(external.contract.adapter_version);
  writer.key("reference_version");
  writer.string(external.contract.reference_version);
  writer.key("contract_hash");
  writer.string(external.contract.contract_hash);
  writer.end_object();
  writer.key("sources");
  writer.begin_array();
  for (const ExternalSourceIdentity& source : external.sources) {
    writer.begin_object();
    writer.key("canonical_path");
    writer.string(source.canonical_path);
    writer.key("sha256");
    writer.string(source.sha256);
    writer.key("size");
    writer.unsigned_integer(source.size);
    writer.end_object();
  }
  writer.end_array();
  writer.key("canonical_content_hash");
  writer.string(external.canonical_content_hash);
  writer.key("recovered_settings");
  writer.begin_array();
  // Each setting goes out as `["name","value"]`, the form read_setting_pair takes. An array of
  // pairs keeps the order and allows a name to occur twice, which a JSON object would not
  // dependably do.
  for (const auto& [name, value] : external.recovered_settings) {
    writer.begin_array();
    writer.string(name);
    writer.string(value);
    writer.end_array();
  }
  writer.end_array();
  writer.key("unrecoverable_settings");
  write_string_list(writer, external.unrecoverable_settings);
  writer.key("validation_warnings");
  write_string_list(writer, external.validation_warnings);
  writer.key("imported_unix_seconds");
  writer.unsigned_integer(external.imported_unix_seconds);
  writer.key("tarvix_executable_sha256");
  writer.string(external.tarvix_executable_sha256);
  writer.key("tarvix_source_identity");
  writer.string(external.tarvix_source_identity);
  writer.end_object();
}

Result<void> write_plate_provenance(JsonWriter& writer, const Provenance& provenance) {
  writer.begin_object();
  writer.key("source_path");
  // Unlike the other writer calls here, writing a path can fail, which is why this function and
  // its callers return a Result.
  TARVIX_TRY(writer.path(provenance.source_path));
  writer.key("source_size");
  writer.unsigned_integer(provenance.source_size);
  writer.key("modified_unix_seconds");
  // An unknown time is written as null and not left out, so the object has the same keys for each
  // plate.
  if (provenance.modified_unix_seconds) {
    writer.unsigned_integer(*provenance.modified_unix_seconds);
  } else {
    writer.null();
  }
  writer.end_object();
  return {};
}

// Streams one plate. Hand-overs inside the value array bound the text held in memory: with 1536
// values, one piece leaves after value 1024, and the remaining 512 leave with the flags and the
// plate's provenance in the hand-over at the end. The first piece of the first plate also carries
// the document's head.
Result<void> write_plate(StreamedDocument& document, const Plate& plate) {
  JsonWriter& writer = document.writer();
  writer.begin_object();
  writer.key("key");
  write_plate_key(writer, plate.key);
  writer.key("dimensions");
  write_plate_dimensions(writer, plate.dimensions);
  writer.key("phenotype");
  writer.string(plate.phenotype);
  writer.key("values");
  writer.begin_array();
  std::size_t since_hand_over = 0;
  for (const std::optional<double>& value : plate.values) {
    // A non-finite value comes out as null through the writer's number rule.
    if (value) {
      writer.number(*value);
    } else {
      writer.null();
    }
    // Absent values count as well, since their `null` takes up room in the buffer too.
    if (++since_hand_over == StreamedDocument::kValuesPerPiece) {
      TARVIX_TRY(document.hand_over());
      since_hand_over = 0;
    }
  }
  writer.end_array();
  writer.key("coordinate_present");
  writer.begin_array();
  // No hand-over is needed in this loop: a flag takes at most six characters with its comma, so
  // 1536 flags stay near 9 KB.
  for (const bool present : plate.coordinate_present) writer.boolean(present);
  writer.end_array();
  writer.key("provenance");
  if (plate.provenance) {
    TARVIX_TRY(write_plate_provenance(writer, *plate.provenance));
  } else {
    writer.null();
  }
  writer.end_object();
  // Each plate leaves the buffer empty behind it, so the text held does not grow with the number
  // of plates.
  return document.hand_over();
}

// Adds the key `data` and its object to an object the caller has already opened, and leaves that
// one open so that further keys can follow, as `normalization` and `origin` do. The two `dataset`
// writers below follow the same convention.
Result<void> write_json_field_dataset_data(StreamedDocument& document, const DatasetData& data) {
  JsonWriter& writer = document.writer();
  writer.key("data");
  writer.begin_object();
  writer.key("phenotype");
  writer.string(data.phenotype);
  writer.key("plates");
  writer.begin_array();
  // The first plate that fails ends the loop and the error goes up through the callers. Pieces
  // handed over before it are already at the sink.
  for (const Plate& plate : data.plates) TARVIX_TRY(write_plate(document, plate));
  writer.end_array();
  writer.end_object();
  return {};
}

Result<void> write_json_field_imported_dataset(StreamedDocument& document, const ImportedDataset& dataset) {
  document.writer().key("dataset");
  document.writer().begin_object();
  TARVIX_TRY(write_json_field_dataset_data(document, dataset.data));
  document.writer().end_object();
  return {};
}

Result<void> write_json_field_normalized_dataset(StreamedDocument& document, const NormalizedDataset& dataset) {
  JsonWriter& writer = document.writer();
  writer.key("dataset");
  writer.begin_object();
  TARVIX_TRY(write_json_field_dataset_data(document, dataset.data));
  writer.key("normalization");
  TARVIX_TRY(write_normalization_config_json(writer, dataset.normalization));
  writer.key("origin");
  // The index is chosen by comparison and not by casting the enum, so the file does not depend on
  // the numeric values of NormalizedOrigin.
  writer.string(kOriginNames[dataset.origin == NormalizedOrigin::direct ? 0 : 1]);
  writer.end_object();
  return {};
}

// "stage", "creator_version", "profile" and "provenance": the head both stages share.
void write_head(JsonWriter& writer, std::string_view stage, const std::string& creator_version,
                AnalysisProfile profile, const ArtifactProvenance& provenance) {
  // Expects the document's outer object to be open. `stage` must be one of kStageNames, as the
  // reader chooses its field table by this text.
  writer.key("stage");
  writer.string(stage);
  writer.key("creator_version");
  // Writes the version held by the record, not kCreatorVersion, so a dataset that is read and
  // saved again keeps the version of the program that built it.
  writer.string(creator_version);
  writer.key("profile");
  writer.string(analysis_profile_file_text(profile));
  writer.key("provenance");
  write_artifact_provenance(writer, provenance);
}

Result<void> write_imported(StreamedDocument& document, const StoredDataset::Imported& imported) {
  JsonWriter& writer = document.writer();
  write_head(writer, kStageNames[0], imported.creator_version, imported.profile, imported.provenance);
  writer.key("import_configuration");
  // A missing configuration becomes null, which the optional reader of this key takes back as
  // unset.
  if (imported.import_configuration) {
    write_roro_config_json(writer, *imported.import_configuration);
  } else {
    writer.null();
  }
  return write_json_field_imported_dataset(document, imported.dataset);
}

Result<void> write_normalized(StreamedDocument& document, const StoredDataset::Normalized& normalized) {
  write_head(document.writer(), kStageNames[1], normalized.creator_version, normalized.profile,
             normalized.provenance);
  return write_json_field_normalized_dataset(document, normalized.dataset);
}

}  // namespace

// Stands outside the unnamed namespace, and the tables of both stages name it as their reader for
// `provenance`.
JsonResult<ArtifactProvenance> read_artifact_provenance(ValueSource& source) {
  return artifact_provenance_fields().read(source);
}

// Writes the object alone, without a key, so the caller must have written one if it is inside an
// object, as write_head does. The keys go out in a fixed order whether or not their members are
// set.
void write_artifact_provenance(JsonWriter& writer, const ArtifactProvenance& provenance) {
  writer.begin_object();
  writer.key("parent_artifact_hash");
  write_optional_text(writer, provenance.parent_artifact_hash);
  writer.key("manifest_hash");
  write_optional_text(writer, provenance.manifest_hash);
  writer.key("exclusion_plan_hash");
  write_optional_text(writer, provenance.exclusion_plan_hash);
  writer.key("external");
  if (provenance.external) {
    write_external(writer, *provenance.external);
  } else {
    writer.null();
  }
  writer.end_object();
}

Result<StoredDataset> read_stored_dataset_json(platform::ByteSource& input) {
  // The local must live until parsing is over, because the reader only views it. The resulting
  // record owns its strings and does not refer back to it.
  const std::string text = TARVIX_TRY(read_all(input));
  auto stored = read_stored_dataset_text(text);
  // A failed read of the input already returned as a core error above; a JSON error has its own
  // type and is converted here.
  if (!stored) return std::unexpected(platform::to_core_error(stored.error()));
  // Moves the record out of the result; without the move all plates would be copied.
  return *std::move(stored);
}

// Writes straight to the sink, so after a failure the sink may hold the beginning of a document.
// The overload for a Location covers this by writing to a file that is committed only at the end.
Result<void> write_stored_dataset_json(platform::ByteSink& sink, const StoredDataset& stored) {
  StreamedDocument document(sink);
  document.writer().begin_object();
  TARVIX_TRY(std::visit(
      [&](const auto& variant) -> Result<void> {
        // `variant` is a const reference, and the decay strips that before the comparison, which
        // would otherwise never match. A further stage added to the variant would fall into the
        // else branch and fail to compile there, since write_normalized does not take it.
        if constexpr (std::is_same_v<std::decay_t<decltype(variant)>, StoredDataset::Imported>) {
          return write_imported(document, variant);
        } else {
          return write_normalized(document, variant);
        }
      },
      stored.value));
  document.writer().end_object();
  // Sends what follows the last plate. For an imported dataset with plates that is `]}}}`, closing
  // the plates, `data`, `dataset` and the document; with no plates the entire text goes out here.
  return document.hand_over();
}

// Writes the document to a file. With `replace` false, a target that already exists is refused.
Result<void> write_stored_dataset_json(const platform::Location& target, const StoredDataset& stored, bool replace) {
  const auto existing = replace ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse;
  auto file = TARVIX_TRY(platform::AtomicFile::create(target, platform::AtomicWriteOptions{existing, true}));
  // Gathers the pieces of the document into larger writes. It refers to `file` and is declared
  // after it, so it is destroyed first.
  platform::BufferedFileWriter out(file, platform::BufferedFileWriter::kTableBuffer);
  // A failed body drops the file uncommitted, which removes it.
  TARVIX_TRY(write_stored_dataset_json(out, stored));
  // Has to come before the commit: text still held in `out` would otherwise be absent from the
  // committed file. A failed flush returns before commit is reached.
  if (const auto error = out.flush()) return std::unexpected(file.fail(error));
  return file.commit();
}

}  // namespace tarvix::core
