/*
 * Turns a stored dataset, imported or normalized, into a flat archive of positioned records and
 * back. Writing takes two steps: a layout pass sends the dataset through an ArchiveWriter into an
 * ArchiveLayout, which keeps the small bytes and only notes where the plates' large arrays belong,
 * and then fixed blocks of the file are rendered from that layout on the worker pool. What a
 * record refers to is placed before the record, and the root comes last, where readers find it by
 * counting back from the file's end. Reading first checks the archive; the conversions rely on
 * that check and index by offset without repeating it. Writing, checking and conversion share the
 * offset constants, so a field must change in all three together.
 */
#include "core/native/dataset_archive.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/domain/dataset_plate_walk.hpp"
#include "core/native/block_waves.hpp"
#include "core/stored_dataset/provenance.hpp"
#include "platform/utf8.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {

using platform::ArchiveChecker;
using platform::ArchiveList;
using platform::ArchiveRecord;
using platform::ArchiveText;
using platform::ArchiveView;
using platform::ArchiveWriter;

namespace {

// Record widths and the offsets of their fields.
namespace root {
// The fields both variants share fill bytes 0 to 160: provenance starts at 16 and is 144 bytes
// wide (its external part starts at 48 and takes 96), and 16 + 144 = 160, where the variant's own
// part begins.
constexpr std::size_t variant = 0, creator_version = 4, profile = 12, provenance = 16;
// Imported variant: the configuration's tag stands at 160, its 72-byte payload at 160 + 8 = 168,
// and the data at 168 + 72 = 240.
constexpr std::size_t import_configuration = 160, imported_data = 240;
// Normalized variant, laid over the same bytes from 160 on as the imported one, so the variant
// byte must be known before these offsets mean anything. The data takes 16 bytes up to 176, the
// normalization 80 up to 256, then comes the origin byte.
constexpr std::size_t normalized_data = 160, normalization = 176, origin = 256;
}  // namespace root

namespace provenance {
// An optional text takes 12 bytes, a tag padded to 4 and an 8-byte text field, so the three end at
// 36. The external part's tag stands at 40 and its payload 8 bytes further on.
constexpr std::size_t parent = 0, manifest = 12, exclusion_plan = 24, external_tag = 40, external = 48;
}  // namespace provenance

namespace external {
// Offsets from the start of the external payload. Text and list fields take 8 bytes and the
// adapter version 4; the warnings end at 68 and the seconds start at 72, a multiple of eight. The
// payload ends at 88 + 8 = 96.
constexpr std::size_t adapter_schema = 0, adapter_version = 8, reference_version = 12, contract_hash = 20,
                      sources = 28, content_hash = 36, recovered = 44, unrecoverable = 52, warnings = 60,
                      imported_seconds = 72, executable_sha256 = 80, source_identity = 88;
}  // namespace external

namespace source {
// Two 8-byte text fields and a 64-bit size: 8 + 8 + 8 = 24, a multiple of eight, so the size stays
// aligned from one element to the next.
constexpr std::size_t width = 24, path = 0, sha256 = 8, size = 16;
}  // namespace source

namespace pair {
constexpr std::size_t width = 16, first = 0, second = 8;
}  // namespace pair

namespace roro {
// The dimensions are a tag at 32 with 16-bit numbers at 34 and 36, so they end at 38, where the
// policy bytes follow directly. The last field ends at 68 + 4 = 72, the payload width that
// root::imported_data counts on.
constexpr std::size_t phenotype = 0, row_aliases = 8, column_aliases = 16, missing_tokens = 24, dimensions = 32,
                      coordinate_policy = 38, missing_policy = 39, strict = 40, max_files = 48, max_file_bytes = 56,
                      max_rows = 64, max_columns = 68;
}  // namespace roro

namespace normalization {
// max_value is a tag at 64 with its double at 72, so the block ends at 80. A field added behind it
// would run into root::origin, which stands at 176 + 80 = 256.
constexpr std::size_t profile = 0, variance_divisor = 8, missing_value_policy = 9, summation_method = 10,
                      absolute_tolerance = 16, relative_tolerance = 24, random_seed = 32, zero_policy = 40,
                      edge_effect_method = 41, edge_alpha = 48, edge_intersection = 56, undefined_edge = 57,
                      max_value = 64;
}  // namespace normalization

namespace data {
constexpr std::size_t phenotype = 0, plates = 8;
}  // namespace data

namespace plate {
// detail is an optional text of 12 bytes (8 to 20) and modified an optional number of 16 (96 to
// 112). The width is a multiple of eight, so the 64-bit fields stay aligned in each record of an
// array that starts on such a multiple.
constexpr std::size_t width = 112, condition = 0, detail = 8, source_plate = 20, batch = 28, replicate = 36,
                      rows = 44, columns = 46, phenotype = 48, values = 56, presence = 64, provenance = 72,
                      source_path = 80, source_size = 88, modified = 96;
}  // namespace plate

// Bits stored for a missing value. One fixed pattern keeps the written bytes the same wherever the
// archive is made; on conversion any NaN, not just this one, reads as missing.
constexpr std::uint64_t kQuietNaN = 0x7FF8000000000000ULL;
// Stored in the root's variant byte, so these numbers are part of the file format: swapping them
// would make existing archives read as the other variant.
constexpr std::uint8_t kImported = 0, kNormalized = 1;

// How many values an enumeration has, taken from its table of file texts. The checks pass it on as
// the bound for a stored byte, so the table needs an entry for each enumerator, and the
// enumerators must run from 0 without gaps.
template <typename Enum>
constexpr std::uint8_t value_count() {
  return static_cast<std::uint8_t>(SettingsEnumTexts<Enum>::file.size());
}

// ---- Writing ----

// An optional is written as its tag, zero bytes up to the payload, and the payload.
void put_optional_text(ArchiveRecord& record, std::size_t offset, const std::optional<ArchiveText>& text) {
  // An absent text leaves its 12 bytes as the record was made; tag 0 is what the reading side
  // takes as absent.
  if (!text) return;
  record.u8(offset, 1);
  record.text(offset + 4, *text);
}

// The payload stands 8 bytes after the tag, not 4 as for a text, which keeps the 64-bit number on
// a multiple of eight when the tag is on one.
void put_optional_u64(ArchiveRecord& record, std::size_t offset, const std::optional<std::uint64_t>& value) {
  if (!value) return;
  record.u8(offset, 1);
  record.u64(offset + 8, *value);
}

// Places a text and returns its position and length for a later record field. Text that is not
// valid UTF-8 marks the writer as failed but does not stop the pass: the callers need no error
// path of their own, and the two public writers test writer.failed() once, before any byte is
// rendered.
ArchiveText write_text(ArchiveWriter& writer, std::string_view text) {
  if (!is_valid_utf8(text)) writer.fail();
  return writer.text(text);
}

std::optional<ArchiveText> write_optional_text(ArchiveWriter& writer, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return write_text(writer, *text);
}

// The texts' bytes, then the array of their text fields.
ArchiveList write_text_list(ArchiveWriter& writer, const std::vector<std::string>& texts) {
  // The positions are collected first because the fields must form one unbroken array, which the
  // texts' own bytes would interrupt if each field followed its text.
  std::vector<ArchiveText> placed;
  placed.reserve(texts.size());
  for (const auto& text : texts) placed.push_back(write_text(writer, text));
  // The array's position has to be taken here, before the loop moves the writer on. An empty
  // vector gives a list with count 0 and writes no fields.
  const ArchiveList list{writer.begin_array(4), texts.size()};
  for (const auto& text : placed) {
    ArchiveRecord field(writer.position(), platform::kArchiveTextFieldWidth);
    field.text(0, text);
    field.write_to(writer);
  }
  return list;
}

// Where the external provenance's texts and lists ended up in the file. Plain numbers are not kept
// here: put_provenance takes them from the provenance itself when the record is filled.
struct ExternalPieces {
  ArchiveText adapter_schema, reference_version, contract_hash;
  ArchiveList sources, recovered, unrecoverable, warnings;
  ArchiveText content_hash, executable_sha256, source_identity;
};

// A member is set exactly when the matching member of the provenance is, which is what lets
// put_provenance derive the tags from these pieces alone.
struct ProvenancePieces {
  std::optional<ArchiveText> parent, manifest, exclusion_plan;
  std::optional<ExternalPieces> external;
};

// Writes the parts in the order in which check_external visits them. Each list's elements are
// preceded by the texts they point to.
ExternalPieces write_external_pieces(ArchiveWriter& writer, const ExternalArtifactProvenance& external) {
  ExternalPieces pieces;
  pieces.adapter_schema = write_text(writer, external.contract.adapter_schema);
  pieces.reference_version = write_text(writer, external.contract.reference_version);
  pieces.contract_hash = write_text(writer, external.contract.contract_hash);

  std::vector<std::pair<ArchiveText, ArchiveText>> sources;
  for (const auto& source : external.sources) {
    // A statement of its own, so that the path comes before the hash in the file: C++ leaves the
    // order of evaluating function arguments open, and two write_text calls inside emplace_back
    // could swap places from one build to another.
    const ArchiveText path = write_text(writer, source.canonical_path);
    sources.emplace_back(path, write_text(writer, source.sha256));
  }
  pieces.sources = {writer.begin_array(8), sources.size()};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ArchiveRecord record(writer.position(), source::width);
    record.text(source::path, sources[i].first);
    record.text(source::sha256, sources[i].second);
    // Sizes come from the provenance by index; `sources` was filled in the same order, so element
    // i of both is the same source.
    record.u64(source::size, external.sources[i].size);
    record.write_to(writer);
  }

  pieces.content_hash = write_text(writer, external.canonical_content_hash);

  std::vector<std::pair<ArchiveText, ArchiveText>> pairs;
  for (const auto& [first, second] : external.recovered_settings) {
    // Placed before the second text for the same reason as the source path above: the byte order
    // must not depend on argument evaluation.
    const ArchiveText name = write_text(writer, first);
    pairs.emplace_back(name, write_text(writer, second));
  }
  pieces.recovered = {writer.begin_array(4), pairs.size()};
  for (const auto& [first, second] : pairs) {
    ArchiveRecord record(writer.position(), pair::width);
    record.text(pair::first, first);
    record.text(pair::second, second);
    record.write_to(writer);
  }

  pieces.unrecoverable = write_text_list(writer, external.unrecoverable_settings);
  pieces.warnings = write_text_list(writer, external.validation_warnings);
  pieces.executable_sha256 = write_text(writer, external.tarvix_executable_sha256);
  pieces.source_identity = write_text(writer, external.tarvix_source_identity);
  return pieces;
}

ProvenancePieces write_provenance_pieces(ArchiveWriter& writer, const ArtifactProvenance& provenance) {
  ProvenancePieces pieces;
  pieces.parent = write_optional_text(writer, provenance.parent_artifact_hash);
  pieces.manifest = write_optional_text(writer, provenance.manifest_hash);
  pieces.exclusion_plan = write_optional_text(writer, provenance.exclusion_plan_hash);
  if (provenance.external) pieces.external = write_external_pieces(writer, *provenance.external);
  return pieces;
}

// Fills the provenance fields of the root record at `at`. `pieces` must come from
// write_provenance_pieces for this same provenance, since texts and lists are taken from the
// pieces and the plain numbers from the provenance.
void put_provenance(ArchiveRecord& record, std::size_t at, const ArtifactProvenance& provenance,
                    const ProvenancePieces& pieces) {
  put_optional_text(record, at + provenance::parent, pieces.parent);
  put_optional_text(record, at + provenance::manifest, pieces.manifest);
  put_optional_text(record, at + provenance::exclusion_plan, pieces.exclusion_plan);
  // Without an external part its tag and the 96 bytes of payload are left untouched, so the fields
  // after them keep their offsets in either case.
  if (!pieces.external) return;
  const ExternalPieces& external = *pieces.external;
  const std::size_t base = at + provenance::external;
  record.u8(at + provenance::external_tag, 1);
  record.text(base + external::adapter_schema, external.adapter_schema);
  record.u32(base + external::adapter_version, provenance.external->contract.adapter_version);
  record.text(base + external::reference_version, external.reference_version);
  record.text(base + external::contract_hash, external.contract_hash);
  record.list(base + external::sources, external.sources);
  record.text(base + external::content_hash, external.content_hash);
  record.list(base + external::recovered, external.recovered);
  record.list(base + external::unrecoverable, external.unrecoverable);
  record.list(base + external::warnings, external.warnings);
  record.u64(base + external::imported_seconds, provenance.external->imported_unix_seconds);
  record.text(base + external::executable_sha256, external.executable_sha256);
  record.text(base + external::source_identity, external.source_identity);
}

// Positions of the configuration's texts and lists, held between placing them and filling the root
// record, which comes much later, after all the plates.
struct RoroPieces {
  ArchiveText phenotype;
  ArchiveList row_aliases, column_aliases, missing_tokens;
};

RoroPieces write_roro_pieces(ArchiveWriter& writer, const RoroConfig& config) {
  RoroPieces pieces;
  pieces.phenotype = write_text(writer, config.phenotype);
  pieces.row_aliases = write_text_list(writer, config.row_aliases);
  pieces.column_aliases = write_text_list(writer, config.column_aliases);
  pieces.missing_tokens = write_text_list(writer, config.missing_tokens);
  return pieces;
}

// Enumerations are stored as the number of the enumerator, and convert_roro_config casts that
// number straight back. Reordering or renumbering the enumerators would therefore change what
// existing archives mean.
void put_roro_config(ArchiveRecord& record, std::size_t at, const RoroConfig& config, const RoroPieces& pieces) {
  record.text(at + roro::phenotype, pieces.phenotype);
  record.list(at + roro::row_aliases, pieces.row_aliases);
  record.list(at + roro::column_aliases, pieces.column_aliases);
  record.list(at + roro::missing_tokens, pieces.missing_tokens);
  // Tag and two numbers share 6 bytes: for an 8 x 12 plate byte 32 is 1, the 16-bit number at 34
  // is 8 and the one at 36 is 12.
  if (config.dimensions) {
    record.u8(at + roro::dimensions, 1);
    record.u16(at + roro::dimensions + 2, config.dimensions->rows);
    record.u16(at + roro::dimensions + 4, config.dimensions->columns);
  }
  record.u8(at + roro::coordinate_policy, static_cast<std::uint8_t>(config.coordinate_policy));
  record.u8(at + roro::missing_policy, static_cast<std::uint8_t>(config.missing_policy));
  record.u8(at + roro::strict, config.strict ? 1 : 0);
  record.u32(at + roro::max_files, config.limits.max_files);
  record.u64(at + roro::max_file_bytes, config.limits.max_file_bytes);
  record.u32(at + roro::max_rows, config.limits.max_rows);
  record.u32(at + roro::max_columns, config.limits.max_columns);
}

// Needs no pieces, since the whole configuration is of fixed width and lies in the root record.
// The enumerator numbers are part of the format here too.
void put_normalization(ArchiveRecord& record, std::size_t at, const NormalizationConfig& config) {
  record.u8(at + normalization::profile, static_cast<std::uint8_t>(config.profile));
  record.u8(at + normalization::variance_divisor, static_cast<std::uint8_t>(config.numeric.variance_divisor));
  record.u8(at + normalization::missing_value_policy, static_cast<std::uint8_t>(config.numeric.missing_value_policy));
  record.u8(at + normalization::summation_method, static_cast<std::uint8_t>(config.numeric.summation_method));
  record.f64(at + normalization::absolute_tolerance, config.numeric.absolute_tolerance);
  record.f64(at + normalization::relative_tolerance, config.numeric.relative_tolerance);
  record.u64(at + normalization::random_seed, config.numeric.random_seed);
  record.u8(at + normalization::zero_policy, static_cast<std::uint8_t>(config.zero_policy));
  record.u8(at + normalization::edge_effect_method, static_cast<std::uint8_t>(config.edge_effect_method));
  record.f64(at + normalization::edge_alpha, config.edge_alpha);
  record.u8(at + normalization::edge_intersection, static_cast<std::uint8_t>(config.edge_intersection));
  record.u8(at + normalization::undefined_edge, static_cast<std::uint8_t>(config.undefined_edge));
  // The tag, not a special double, tells an absent maximum apart, so a configured maximum of 0
  // survives the round trip.
  if (config.max_value) {
    record.u8(at + normalization::max_value, 1);
    record.f64(at + normalization::max_value + 8, *config.max_value);
  }
}

// Where a plate's texts and arrays lie, kept until the plate's record is written. `detail` and
// `source_path` are set only when the plate has them.
struct PlatePieces {
  ArchiveText condition;
  std::optional<ArchiveText> detail;
  ArchiveText source_plate, batch, replicate, phenotype;
  ArchiveList values, presence;
  std::optional<ArchiveText> source_path;
};

// The archive as the layout pass leaves it: the bytes of texts, paddings and records as they come and,
// in their places in file order, the plates' value and presence arrays, whose bytes are only rendered
// when their block of the file is. The layout is a few segments per plate; the arrays are the bulk.
class ArchiveLayout final : public platform::ByteSink {
 public:
  // What a segment's bytes are made from: the stored literal bytes, or a plate's values or
  // presence flags, read from the plate when the block is rendered.
  enum class Kind : std::uint8_t { literal, values, presence };
  struct Segment {
    std::uint64_t position = 0;  // of the first byte in the file
    std::uint64_t size = 0;
    Kind kind = Kind::literal;
    std::size_t source = 0;  // a literal's offset in the literal bytes; an array's plate index
  };

  // `start` is the file position of the archive's first byte, and positions are counted from the
  // file's beginning. It must equal the start given to the ArchiveWriter, or the segments and the
  // positions in the records would disagree.
  explicit ArchiveLayout(std::uint64_t start) : start_(start), end_(start) {}

  // Takes the writer's bytes into memory. Adjacent writes join one literal segment, which keeps
  // the list short and the search in render_range quick. With start 64 and 104 literal bytes, the
  // first segment covers 64 to 168; after a deferred array the next write opens a new segment
  // whose `source` is 104, the literal bytes held so far.
  std::error_code write(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return {};
    if (segments_.empty() || segments_.back().kind != Kind::literal)
      segments_.push_back(Segment{end_, 0, Kind::literal, literals_.size()});
    literals_.insert(literals_.end(), bytes.begin(), bytes.end());
    segments_.back().size += bytes.size();
    end_ += bytes.size();
    return {};
  }

  // Places an array of plate `plate` of `size` bytes at the writer's position, which moves past it.
  void defer(ArchiveWriter& writer, Kind kind, std::size_t plate, std::uint64_t size) {
    // An empty array gets no segment, as it has no bytes to render; its list field still carries a
    // position and count 0.
    if (writer.failed() || size == 0) return;
    segments_.push_back(Segment{end_, size, kind, plate});
    end_ += size;
    // The writer must move by exactly as much as end_ did: the segments take their positions from
    // end_, the fields that refer to the arrays from the writer.
    writer.skip(size);
  }

  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return end_; }
  std::span<const Segment> segments() const { return segments_; }
  std::span<const std::uint8_t> literal(const Segment& segment) const {
    return std::span(literals_).subspan(segment.source, static_cast<std::size_t>(segment.size));
  }

 private:
  std::uint64_t start_;
  // One past the last byte laid out. Each new segment starts here and then moves it on by its
  // size, so the segments are sorted and leave no gaps, as render_range needs.
  std::uint64_t end_;
  std::vector<Segment> segments_;
  // The literal segments' bytes one after another without the arrays between them, so an offset in
  // here is not a file position.
  std::vector<std::uint8_t> literals_;
};

// Places a plate's texts and reserves room for its two arrays. `index` must be the plate's index
// in the span later given to render_range, because the deferred segments keep only that number,
// not the plate.
PlatePieces write_plate_pieces(ArchiveWriter& writer, ArchiveLayout& layout, const Plate& plate, std::size_t index) {
  PlatePieces pieces;
  pieces.condition = write_text(writer, plate.key.condition.text);
  pieces.detail = write_optional_text(writer, plate.key.detail);
  pieces.source_plate = write_text(writer, plate.key.source_plate.text);
  pieces.batch = write_text(writer, plate.key.batch.text);
  pieces.replicate = write_text(writer, plate.key.replicate.text);
  pieces.phenotype = write_text(writer, plate.phenotype);

  pieces.values = {writer.begin_array(8), plate.values.size()};
  layout.defer(writer, ArchiveLayout::Kind::values, index, std::uint64_t{8} * plate.values.size());
  // Flags are single bytes and need no alignment, so they follow the values at once: for 96 values
  // starting at 168 the flags start at 168 + 768 = 936 and end at 1032.
  pieces.presence = {writer.position(), plate.coordinate_present.size()};
  layout.defer(writer, ArchiveLayout::Kind::presence, index, plate.coordinate_present.size());
  if (plate.provenance) pieces.source_path = write_text(writer, plate.provenance->source_path);
  return pieces;
}

// ---- Rendering ----

// The bytes [from, to) of a plate's value array: each value little-endian, a missing one as the quiet NaN.
void render_values(const Plate& plate, std::uint64_t from, std::uint64_t to, std::uint8_t* out) {
  // Starts with the value that contains `from`, which may lie in its middle. For the bytes 12 to
  // 20, value 1 gives its bytes 4 to 8 to out[0..4) and value 2 its bytes 0 to 4 to out[4..8).
  for (std::uint64_t k = from / 8; k * 8 < to; ++k) {
    const auto& value = plate.values[static_cast<std::size_t>(k)];
    const std::uint64_t bits = value ? std::bit_cast<std::uint64_t>(*value) : kQuietNaN;
    std::array<std::uint8_t, 8> slot{};
    // Shifting takes the lowest byte first whatever the machine's own byte order, so the file is
    // little-endian everywhere.
    for (std::size_t i = 0; i < slot.size(); ++i) slot[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    // Only a block's first and last value can be cut by its edges.
    const std::uint64_t first = std::max(from, k * 8), last = std::min(to, k * 8 + 8);
    std::memcpy(out + (first - from), slot.data() + (first - k * 8), static_cast<std::size_t>(last - first));
  }
}

// The bytes [from, to) of a plate's presence array, one byte of 0 or 1 per flag. As an element is
// a single byte, a block edge can never cut one.
void render_presence(const Plate& plate, std::uint64_t from, std::uint64_t to, std::uint8_t* out) {
  for (std::uint64_t k = from; k < to; ++k) out[k - from] = plate.coordinate_present[static_cast<std::size_t>(k)] ? 1 : 0;
}

// The file bytes [from, to) of the laid-out archive.
void render_range(const ArchiveLayout& layout, std::span<const Plate> plates, std::uint64_t from, std::uint64_t to,
                  std::uint8_t* out) {
  using Segment = ArchiveLayout::Segment;
  // The search and the loop rely on the segments being sorted and without gaps; then the pieces
  // copied below fill the whole of [from, to). With segments 64 to 168, 168 to 936 and 936 to
  // 1032, the range 168 to 940 skips the first, takes the second whole and 4 bytes of the third,
  // which land at out + 768.
  const auto segments = layout.segments();
  // The first segment that ends after `from`.
  auto segment = std::partition_point(segments.begin(), segments.end(),
                                      [&](const Segment& s) { return s.position + s.size <= from; });
  for (; segment != segments.end() && segment->position < to; ++segment) {
    // The overlap of the range with this segment in file positions; `inner` and `inner_end` are
    // the same bounds counted from the segment's start, as the renderers expect.
    const std::uint64_t first = std::max(from, segment->position);
    const std::uint64_t last = std::min(to, segment->position + segment->size);
    const std::uint64_t inner = first - segment->position, inner_end = last - segment->position;
    std::uint8_t* into = out + (first - from);
    switch (segment->kind) {
      case ArchiveLayout::Kind::literal:
        std::memcpy(into, layout.literal(*segment).data() + inner, static_cast<std::size_t>(last - first));
        break;
      case ArchiveLayout::Kind::values:
        render_values(plates[segment->source], inner, inner_end, into);
        break;
      case ArchiveLayout::Kind::presence:
        render_presence(plates[segment->source], inner, inner_end, into);
        break;
    }
  }
}

// Blocks of the file are rendered on the workers a wave at a time and handed to the sink in file
// order; each wave is written while the next is rendered. The block boundaries are fixed, so the
// bytes never depend on the number of threads, and two waves bound the memory held.
constexpr std::uint64_t kBlockBytes = std::uint64_t{512} << 10;
// A wave is 8 x 512 KiB = 4 MiB, so the two waves held at a time take at most 8 MiB of block
// buffers, however large the dataset.
constexpr std::size_t kBlocksPerWave = 8;

// Renders the laid-out archive and hands it to the sink. The workers read `layout` and `plates`
// throughout, so neither may change until this returns. False means that the sink reported an
// error; it may have taken earlier blocks by then.
bool write_rendered_blocks(platform::ByteSink& sink, const ArchiveLayout& layout, std::span<const Plate> plates) {
  const std::uint64_t length = layout.end() - layout.start();
  // Rounded up, so a remainder gets a shorter block of its own: a length of 1 MiB + 1 byte gives 3
  // blocks, the last of them one byte long.
  const std::size_t blocks = static_cast<std::size_t>((length + kBlockBytes - 1) / kBlockBytes);
  const auto render = [&](std::size_t block, std::vector<std::uint8_t>& bytes) {
    const std::uint64_t from = layout.start() + block * kBlockBytes;
    const std::uint64_t to = std::min(layout.end(), from + kBlockBytes);
    // The buffer is reused from an earlier wave, so its size has to be set each time; a shorter
    // last block would otherwise carry old bytes into the file.
    bytes.resize(static_cast<std::size_t>(to - from));
    render_range(layout, plates, from, to, bytes.data());
  };
  const auto write = [&](std::size_t, std::span<std::vector<std::uint8_t>> wave) {
    // The sink returns an error code that is false on success, hence the negation. all_of goes in
    // block order and stops at the first error, so nothing is written after a failed block.
    return std::all_of(wave.begin(), wave.end(), [&](const auto& bytes) { return !sink.write(bytes); });
  };
  return run_block_waves<std::vector<std::uint8_t>>(blocks, kBlocksPerWave, render, write,
                                                    [](std::size_t, auto) { return true; });
}

// Writes one element of the plates array at the writer's position, from the positions that
// write_plate_pieces returned for the same plate.
void write_plate_record(ArchiveWriter& writer, const Plate& plate, const PlatePieces& pieces) {
  ArchiveRecord record(writer.position(), plate::width);
  record.text(plate::condition, pieces.condition);
  put_optional_text(record, plate::detail, pieces.detail);
  record.text(plate::source_plate, pieces.source_plate);
  record.text(plate::batch, pieces.batch);
  record.text(plate::replicate, pieces.replicate);
  record.u16(plate::rows, plate.dimensions.rows);
  record.u16(plate::columns, plate.dimensions.columns);
  record.text(plate::phenotype, pieces.phenotype);
  record.list(plate::values, pieces.values);
  record.list(plate::presence, pieces.presence);
  // write_plate_pieces sets source_path under this same condition, which is what allows the
  // optional to be dereferenced here. Without provenance the tag stays unset and the source fields
  // are not filled.
  if (plate.provenance) {
    record.u8(plate::provenance, 1);
    record.text(plate::source_path, *pieces.source_path);
    record.u64(plate::source_size, plate.provenance->source_size);
    put_optional_u64(record, plate::modified, plate.provenance->modified_unix_seconds);
  }
  record.write_to(writer);
}

struct DataPieces {
  ArchiveText phenotype;
  ArchiveList plates;
};

// Goes over the plates twice: first the texts and arrays of all of them, then their records back
// to back. Only so can a reader reach plate i at the list's position + i * 112.
DataPieces write_data_pieces(ArchiveWriter& writer, ArchiveLayout& layout, const DatasetData& data) {
  DataPieces pieces;
  pieces.phenotype = write_text(writer, data.phenotype);
  std::vector<PlatePieces> plates;
  plates.reserve(data.plates.size());
  for (std::size_t i = 0; i < data.plates.size(); ++i)
    plates.push_back(write_plate_pieces(writer, layout, data.plates[i], i));
  pieces.plates = {writer.begin_array(8), data.plates.size()};
  for (std::size_t i = 0; i < plates.size(); ++i) write_plate_record(writer, data.plates[i], plates[i]);
  return pieces;
}

void put_data(ArchiveRecord& record, std::size_t at, const DataPieces& pieces) {
  record.text(at + data::phenotype, pieces.phenotype);
  record.list(at + data::plates, pieces.plates);
}

// ---- Checking ----

template <typename Checker>
bool check_external(Checker& check, std::uint64_t at) {
  // Visits the parts in the order write_external_pieces places them and stops at the first one
  // that fails. The adapter version, the seconds and the source sizes are plain integers, for
  // which any bits are a value.
  return check.text(at + external::adapter_schema) && check.text(at + external::reference_version) &&
         check.text(at + external::contract_hash) &&
         check.records(at + external::sources, 8, source::width,
                       [&](std::uint64_t element) {
                         return check.text(element + source::path) && check.text(element + source::sha256);
                       }) &&
         check.text(at + external::content_hash) &&
         check.records(at + external::recovered, 4, pair::width,
                       [&](std::uint64_t element) {
                         return check.text(element + pair::first) && check.text(element + pair::second);
                       }) &&
         check.texts(at + external::unrecoverable) && check.texts(at + external::warnings) &&
         check.text(at + external::executable_sha256) && check.text(at + external::source_identity);
}

// A tag check has three outcomes: no result when the tag itself is bad, false for an absent part,
// true for a present one. Only a present external part is looked into, as conversion reads it only
// then.
template <typename Checker>
bool check_provenance(Checker& check, std::uint64_t at) {
  if (!check.optional_text(at + provenance::parent) || !check.optional_text(at + provenance::manifest) ||
      !check.optional_text(at + provenance::exclusion_plan)) {
    return false;
  }
  const auto external = check.tag(at + provenance::external_tag);
  return external && (!*external || check_external(check, at + provenance::external));
}

// For the dimensions it is the optional's own truth that counts, so a good tag passes whether it
// says present or absent; the two 16-bit numbers behind it may hold any bits.
template <typename Checker>
bool check_roro_config(Checker& check, std::uint64_t at) {
  return check.text(at + roro::phenotype) && check.texts(at + roro::row_aliases) &&
         check.texts(at + roro::column_aliases) && check.texts(at + roro::missing_tokens) &&
         check.tag(at + roro::dimensions) &&
         check.enumeration(at + roro::coordinate_policy, value_count<CoordinatePolicy>()) &&
         check.enumeration(at + roro::missing_policy, value_count<MissingValuePolicy>()) &&
         check.boolean(at + roro::strict);
}

// Checks one plate record and what it points to, in the order write_plate_pieces places the parts;
// the source path comes last because it is written after the arrays.
template <typename Checker>
bool check_plate(Checker& check, std::uint64_t at) {
  if (!check.text(at + plate::condition) || !check.optional_text(at + plate::detail) ||
      !check.text(at + plate::source_plate) || !check.text(at + plate::batch) || !check.text(at + plate::replicate) ||
      !check.text(at + plate::phenotype) || !check.plain_values(at + plate::values, 8, 8) ||
      !check.booleans(at + plate::presence)) {
    return false;
  }
  const auto provenance = check.tag(at + plate::provenance);
  if (!provenance) return false;
  // With no provenance the path and time are not examined, and convert_plate does not read them
  // either.
  return !*provenance || (check.text(at + plate::source_path) && check.tag(at + plate::modified));
}

// Walks the plates array and applies check_plate to each record, so a single bad plate rejects the
// archive.
template <typename Checker>
bool check_data(Checker& check, std::uint64_t at) {
  return check.text(at + data::phenotype) &&
         check.records(at + data::plates, 8, plate::width, [&](std::uint64_t element) { return check_plate(check, element); });
}

// Takes the checker as const, unlike the checks above: there are no texts or lists to follow, only
// bytes within the record. The bounds on the enumerations are what make the casts in
// convert_normalization yield real enumerators.
template <typename Checker>
bool check_normalization(const Checker& check, std::uint64_t at) {
  return check.enumeration(at + normalization::profile, value_count<AnalysisProfile>()) &&
         check.enumeration(at + normalization::variance_divisor, value_count<VarianceDivisor>()) &&
         check.enumeration(at + normalization::missing_value_policy, value_count<MissingValuePolicy>()) &&
         check.enumeration(at + normalization::summation_method, value_count<SummationMethod>()) &&
         check.enumeration(at + normalization::zero_policy, value_count<ZeroPolicy>()) &&
         check.enumeration(at + normalization::edge_effect_method, value_count<EdgeEffectMethod>()) &&
         check.enumeration(at + normalization::edge_intersection, value_count<EdgeIntersection>()) &&
         check.enumeration(at + normalization::undefined_edge, value_count<UndefinedEdgePolicy>()) &&
         check.tag(at + normalization::max_value);
}

// ---- Conversion ----

template <typename View>
std::string text_at(const View& view, std::uint64_t at) { return std::string(view.text(at)); }

// Reads what put_optional_text wrote: the tag at `at` and the text field 4 bytes on. The field is
// not touched when the tag says absent.
template <typename View>
std::optional<std::string> optional_text_at(const View& view, std::uint64_t at) {
  if (!view.present(at)) return std::nullopt;
  return text_at(view, at + 4);
}

// Reads a list from write_text_list; the 8 in the loop is the width of a text field. The count
// goes straight into reserve, so it has to have passed the check first.
template <typename View>
std::vector<std::string> texts_at(const View& view, std::uint64_t at) {
  const ArchiveList list = view.list(at);
  std::vector<std::string> texts;
  texts.reserve(list.count);
  for (std::uint64_t i = 0; i < list.count; ++i) texts.push_back(text_at(view, list.position + i * 8));
  return texts;
}

// Reads back what put_provenance stored for the external part; `at` is the payload's position, not
// the tag's. Call it only when the tag says present.
template <typename View>
ExternalArtifactProvenance convert_external(const View& view, std::uint64_t at) {
  ExternalArtifactProvenance external;
  external.contract.adapter_schema = text_at(view, at + external::adapter_schema);
  external.contract.adapter_version = view.u32(at + external::adapter_version);
  external.contract.reference_version = text_at(view, at + external::reference_version);
  external.contract.contract_hash = text_at(view, at + external::contract_hash);
  const ArchiveList sources = view.list(at + external::sources);
  for (std::uint64_t i = 0; i < sources.count; ++i) {
    const std::uint64_t element = sources.position + i * source::width;
    external.sources.push_back(ExternalSourceIdentity{text_at(view, element + source::path),
                                                      text_at(view, element + source::sha256),
                                                      view.u64(element + source::size)});
  }
  external.canonical_content_hash = text_at(view, at + external::content_hash);
  const ArchiveList pairs = view.list(at + external::recovered);
  for (std::uint64_t i = 0; i < pairs.count; ++i) {
    const std::uint64_t element = pairs.position + i * pair::width;
    external.recovered_settings.emplace_back(text_at(view, element + pair::first),
                                             text_at(view, element + pair::second));
  }
  external.unrecoverable_settings = texts_at(view, at + external::unrecoverable);
  external.validation_warnings = texts_at(view, at + external::warnings);
  external.imported_unix_seconds = view.u64(at + external::imported_seconds);
  external.tarvix_executable_sha256 = text_at(view, at + external::executable_sha256);
  external.tarvix_source_identity = text_at(view, at + external::source_identity);
  return external;
}

// `at` is the start of the provenance block, from which the offsets of its tags and of the
// external payload are counted.
template <typename View>
ArtifactProvenance convert_provenance(const View& view, std::uint64_t at) {
  ArtifactProvenance provenance;
  provenance.parent_artifact_hash = optional_text_at(view, at + provenance::parent);
  provenance.manifest_hash = optional_text_at(view, at + provenance::manifest);
  provenance.exclusion_plan_hash = optional_text_at(view, at + provenance::exclusion_plan);
  if (view.present(at + provenance::external_tag)) provenance.external = convert_external(view, at + provenance::external);
  return provenance;
}

// `at` is the payload's position, 8 bytes past the configuration's tag. The casts to enumerations
// trust the bounds that check_roro_config put on the bytes.
template <typename View>
RoroConfig convert_roro_config(const View& view, std::uint64_t at) {
  RoroConfig config;
  config.phenotype = text_at(view, at + roro::phenotype);
  config.row_aliases = texts_at(view, at + roro::row_aliases);
  config.column_aliases = texts_at(view, at + roro::column_aliases);
  config.missing_tokens = texts_at(view, at + roro::missing_tokens);
  // Cleared explicitly, so that a default held by a fresh RoroConfig cannot stand in for
  // dimensions the file marks as absent.
  config.dimensions = std::nullopt;
  if (view.present(at + roro::dimensions)) {
    config.dimensions = PlateDimensions{view.u16(at + roro::dimensions + 2), view.u16(at + roro::dimensions + 4)};
  }
  config.coordinate_policy = static_cast<CoordinatePolicy>(view.u8(at + roro::coordinate_policy));
  config.missing_policy = static_cast<MissingValuePolicy>(view.u8(at + roro::missing_policy));
  config.strict = view.boolean(at + roro::strict);
  config.limits = ImportLimits{view.u32(at + roro::max_files), view.u64(at + roro::max_file_bytes),
                               view.u32(at + roro::max_rows), view.u32(at + roro::max_columns)};
  return config;
}

template <typename View>
NormalizationConfig convert_normalization(const View& view, std::uint64_t at) {
  NormalizationConfig config;
  config.profile = static_cast<AnalysisProfile>(view.u8(at + normalization::profile));
  config.numeric.variance_divisor = static_cast<VarianceDivisor>(view.u8(at + normalization::variance_divisor));
  config.numeric.missing_value_policy =
      static_cast<MissingValuePolicy>(view.u8(at + normalization::missing_value_policy));
  config.numeric.summation_method = static_cast<SummationMethod>(view.u8(at + normalization::summation_method));
  config.numeric.absolute_tolerance = view.f64(at + normalization::absolute_tolerance);
  config.numeric.relative_tolerance = view.f64(at + normalization::relative_tolerance);
  config.numeric.random_seed = view.u64(at + normalization::random_seed);
  config.zero_policy = static_cast<ZeroPolicy>(view.u8(at + normalization::zero_policy));
  config.edge_effect_method = static_cast<EdgeEffectMethod>(view.u8(at + normalization::edge_effect_method));
  config.edge_alpha = view.f64(at + normalization::edge_alpha);
  config.edge_intersection = static_cast<EdgeIntersection>(view.u8(at + normalization::edge_intersection));
  config.undefined_edge = static_cast<UndefinedEdgePolicy>(view.u8(at + normalization::undefined_edge));
  // Cleared first for the same reason as the dimensions: the file's tag decides, not the type's
  // default.
  config.max_value = std::nullopt;
  if (view.present(at + normalization::max_value)) config.max_value = view.f64(at + normalization::max_value + 8);
  return config;
}

// Builds a plate from its 112-byte record and the texts and arrays it points to. The strings and
// vectors are copies, so the plate no longer depends on the view once it is returned.
template <typename View>
Plate convert_plate(const View& view, std::uint64_t at) {
  Plate plate;
  plate.key.condition.text = text_at(view, at + plate::condition);
  plate.key.detail = optional_text_at(view, at + plate::detail);
  plate.key.source_plate.text = text_at(view, at + plate::source_plate);
  plate.key.batch.text = text_at(view, at + plate::batch);
  plate.key.replicate.text = text_at(view, at + plate::replicate);
  plate.dimensions = PlateDimensions{view.u16(at + plate::rows), view.u16(at + plate::columns)};
  plate.phenotype = text_at(view, at + plate::phenotype);

  // Built in one pass at their final size: the values are most of the memory a load touches.
  const ArchiveList values = view.list(at + plate::values);
  plate.values.reserve(values.count);
  for (std::uint64_t i = 0; i < values.count; ++i) {
    const double value = view.f64(values.position + i * 8);
    // Turns the stored NaN back into an absent value, the reverse of render_values. Any NaN
    // counts, so the exact bits do not matter here.
    plate.values.push_back(std::isnan(value) ? std::nullopt : std::optional<double>(value));
  }
  const ArchiveList presence = view.list(at + plate::presence);
  plate.coordinate_present.reserve(presence.count);
  for (std::uint64_t i = 0; i < presence.count; ++i) plate.coordinate_present.push_back(view.boolean(presence.position + i));

  if (view.present(at + plate::provenance)) {
    std::optional<std::uint64_t> modified;
    // The time has a tag of its own inside the provenance: a plate may have a known source path
    // and size but no modification time.
    if (view.present(at + plate::modified)) modified = view.u64(at + plate::modified + 8);
    plate.provenance = Provenance{text_at(view, at + plate::source_path), view.u64(at + plate::source_size), modified};
  }
  return plate;
}

template <typename View>
DatasetData convert_data(const View& view, std::uint64_t at) {
  DatasetData data;
  data.phenotype = text_at(view, at + data::phenotype);
  // The check bounded the count by the file's length. Each plate is converted on its own, so the
  // plates are spread over the pool the caller runs in; every plate lands at its own index.
  const ArchiveList plates = view.list(at + data::plates);
  // Sized before the workers start, so they only assign to separate elements; growing the vector
  // meanwhile would move elements under them.
  data.plates.resize(plates.count);
  platform::WorkerPool::shared_default().for_each_index(plates.count, [&](std::size_t i) {
    data.plates[i] = convert_plate(view, plates.position + i * plate::width);
  });
  return data;
}

// Lays the whole archive out through `writer`, the plates' arrays left to `layout` to render.
void lay_out_dataset_archive(ArchiveWriter& writer, ArchiveLayout& layout, const StoredDataset& stored) {
  // One of the two pointers is set and the other null; the choices below test `imported` and
  // dereference `normalized` otherwise.
  const auto* imported = std::get_if<StoredDataset::Imported>(&stored.value);
  const auto* normalized = std::get_if<StoredDataset::Normalized>(&stored.value);
  const std::string& creator_version = imported ? imported->creator_version : normalized->creator_version;
  const AnalysisProfile profile = imported ? imported->profile : normalized->profile;

  // From here to write_data_pieces everything the root refers to is placed, in the order
  // check_archive follows: creator version, provenance, import configuration, data.
  const ArchiveText creator = write_text(writer, creator_version);
  const ProvenancePieces provenance = write_provenance_pieces(writer, stored.provenance());
  std::optional<RoroPieces> roro;
  if (imported && imported->import_configuration) roro = write_roro_pieces(writer, *imported->import_configuration);
  const DataPieces data = write_data_pieces(writer, layout, stored.data());

  // The root must be the last thing written, as readers look for it at the file's size minus
  // kDatasetRootWidth. Anything placed behind it would shift what they read.
  ArchiveRecord record(writer.begin_array(8), kDatasetRootWidth);
  record.u8(root::variant, imported ? kImported : kNormalized);
  record.text(root::creator_version, creator);
  record.u8(root::profile, static_cast<std::uint8_t>(profile));
  put_provenance(record, root::provenance, stored.provenance(), provenance);
  if (imported) {
    // An imported dataset without a configuration leaves the tag unset, but its data still goes to
    // the fixed offset 240.
    if (roro) {
      record.u8(root::import_configuration, 1);
      put_roro_config(record, root::import_configuration + 8, *imported->import_configuration, *roro);
    }
    put_data(record, root::imported_data, data);
  } else {
    put_data(record, root::normalized_data, data);
    put_normalization(record, root::normalization, normalized->dataset.normalization);
    record.u8(root::origin, static_cast<std::uint8_t>(normalized->dataset.origin));
  }
  record.write_to(writer);
}

using WindowedView = platform::BasicArchiveView<platform::WindowedArchiveBytes>;

}  // namespace

// Writes the archive to `sink`, whose first byte here is byte `start` of the file. Since the
// layout pass writes only to memory, a dataset that cannot be laid out gives false with nothing
// sent to the sink; an error of the sink itself can leave part of the archive written.
bool write_dataset_archive(platform::ByteSink& sink, std::uint64_t start, const StoredDataset& stored) {
  ArchiveLayout layout(start);
  ArchiveWriter writer(layout, start);
  lay_out_dataset_archive(writer, layout, stored);
  if (writer.failed()) return false;
  return write_rendered_blocks(sink, layout, stored.data().plates);
}

// Builds the same bytes as write_dataset_archive, but in one buffer that spans the file from byte
// 0. The first `start` bytes are not filled here and are left to the caller. Gives nothing when
// the layout failed.
std::optional<platform::AlignedBuffer> render_dataset_archive(std::uint64_t start, const StoredDataset& stored) {
  ArchiveLayout layout(start);
  ArchiveWriter writer(layout, start);
  lay_out_dataset_archive(writer, layout, stored);
  if (writer.failed()) return std::nullopt;
  // Fresh memory of a whole screen: huge pages spare most of the page faults of filling it.
  platform::AlignedBuffer file = platform::AlignedBuffer::for_huge_pages(static_cast<std::size_t>(layout.end()));
  const std::span<const Plate> plates = stored.data().plates;
  const std::size_t blocks = static_cast<std::size_t>((layout.end() - start + kBlockBytes - 1) / kBlockBytes);
  // No waves are needed, as the whole file is in memory anyway. Each block writes its own range of
  // the buffer, so the workers need no locking, and `from` is a file position that indexes the
  // buffer directly.
  platform::WorkerPool::shared_default().for_each_index(blocks, [&](std::size_t block) {
    const std::uint64_t from = start + block * kBlockBytes;
    const std::uint64_t to = std::min(layout.end(), from + kBlockBytes);
    render_range(layout, plates, from, to, file.data() + from);
  });
  return file;
}

namespace {

// The one set of rules for both ways of reading the bytes, so a file held whole and a file read
// through windows are judged alike.
template <typename Bytes>
bool check_archive(Bytes bytes, std::uint64_t header) {
  platform::BasicArchiveChecker<Bytes> check(bytes);
  const auto at = check.root(header, kDatasetRootWidth, 8);
  if (!at) return false;
  // Settled before anything else in the root, because it decides how the bytes from 160 on are to
  // be read. Rejecting other values here also lets the readers treat whatever is not one variant
  // as the other.
  const std::uint8_t variant = check.view().u8(*at + root::variant);
  if (variant != kImported && variant != kNormalized) return false;
  if (!check.text(*at + root::creator_version) ||
      !check.enumeration(*at + root::profile, value_count<AnalysisProfile>()) ||
      !check_provenance(check, *at + root::provenance)) {
    return false;
  }
  if (variant == kImported) {
    const auto configured = check.tag(*at + root::import_configuration);
    if (!configured) return false;
    // The payload is checked only when the tag says it is there, 8 bytes past the tag.
    if (*configured && !check_roro_config(check, *at + root::import_configuration + 8)) return false;
    return check_data(check, *at + root::imported_data);
  }
  return check_data(check, *at + root::normalized_data) && check_normalization(check, *at + root::normalization) &&
         check.enumeration(*at + root::origin, 2);
}

// Reads only a plate's key texts and leaves its arrays alone, so the keys of all plates can be
// gathered cheaply before the first plate is converted.
PlateKey convert_plate_key(const WindowedView& view, std::uint64_t at) {
  return PlateKey{{text_at(view, at + plate::condition)}, optional_text_at(view, at + plate::detail),
                  {text_at(view, at + plate::source_plate)}, {text_at(view, at + plate::batch)},
                  {text_at(view, at + plate::replicate)}};
}

}  // namespace

bool check_dataset_archive(std::span<const std::uint8_t> file, std::uint64_t header) {
  return check_archive(platform::WholeArchiveBytes(file), header);
}

bool check_dataset_archive(platform::FileWindows& file, std::uint64_t header) {
  return check_archive(platform::WindowedArchiveBytes(file), header);
}

// Expects a file that check_dataset_archive accepted, as positions and counts are used directly.
// It validates the contents while holding one converted plate at a time, so memory does not grow
// with the number of value arrays. `visit` may be empty.
Result<DatasetOutline> outline_checked_dataset_archive(platform::FileWindows& file, const CheckedPlateVisitor& visit) {
  const WindowedView view{platform::WindowedArchiveBytes(file)};
  const std::uint64_t at = file.size() - kDatasetRootWidth;
  DatasetOutline outline;
  outline.normalized = view.u8(at + root::variant) == kNormalized;
  outline.profile = static_cast<AnalysisProfile>(view.u8(at + root::profile));
  outline.provenance = convert_provenance(view, at + root::provenance);
  TARVIX_TRY(validate_external_artifact_provenance(outline.provenance));

  // The checks of validate_dataset_data, met one plate at a time: each plate is converted as a read
  // converts it, checked, and dropped before the next.
  const std::uint64_t data = at + (outline.normalized ? root::normalized_data : root::imported_data);
  outline.phenotype = text_at(view, data + data::phenotype);
  const ArchiveList plates = view.list(data + data::plates);
  // The walk is built from the complete list of keys, hence a first pass for the keys and a second
  // one for the plates.
  outline.plate_keys.reserve(plates.count);
  for (std::uint64_t i = 0; i < plates.count; ++i)
    outline.plate_keys.push_back(convert_plate_key(view, plates.position + i * plate::width));
  DatasetPlateWalk walk(outline.phenotype, outline.plate_keys);
  for (std::uint64_t i = 0; i < plates.count; ++i) {
    const std::uint64_t record = plates.position + i * plate::width;
    const Plate checked = convert_plate(view, record);
    // Comes before the visit, so the visitor gets only plates that passed. A later plate can still
    // fail, and the whole call then gives an error although earlier plates were already visited.
    TARVIX_TRY(walk.check(checked));
    // Passes on the file position of the plate's first value along with the plate itself.
    if (visit) visit(checked, view.list(record + plate::values).position);
  }
  return outline;
}

// Converts a whole archive into an owned dataset. It has no way to report an error, so `file` must
// have passed check_dataset_archive; that also ensures the file is at least as long as the root,
// without which the subtraction below would wrap around.
StoredDataset convert_dataset_archive(std::span<const std::uint8_t> file) {
  const ArchiveView view(file);
  const std::uint64_t at = file.size() - kDatasetRootWidth;
  std::string creator_version = text_at(view, at + root::creator_version);
  const auto profile = static_cast<AnalysisProfile>(view.u8(at + root::profile));
  ArtifactProvenance provenance = convert_provenance(view, at + root::provenance);
  // Anything but the imported variant is taken as normalized, which holds because the check lets
  // only those two values through.
  if (view.u8(at + root::variant) == kImported) {
    std::optional<RoroConfig> configuration;
    if (view.present(at + root::import_configuration)) {
      configuration = convert_roro_config(view, at + root::import_configuration + 8);
    }
    return StoredDataset{StoredDataset::Imported{std::move(creator_version), profile, std::move(provenance),
                                                 std::move(configuration),
                                                 ImportedDataset{convert_data(view, at + root::imported_data)}}};
  }
  NormalizedDataset dataset{convert_data(view, at + root::normalized_data),
                            convert_normalization(view, at + root::normalization),
                            static_cast<NormalizedOrigin>(view.u8(at + root::origin))};
  return StoredDataset{
      StoredDataset::Normalized{std::move(creator_version), profile, std::move(provenance), std::move(dataset)}};
}

}  // namespace tarvix::core
