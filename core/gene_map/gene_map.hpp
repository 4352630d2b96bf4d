// Reads a gene map, what sits at each position of a source plate, from JSON or delimited text
// (comma- or tab-separated, chosen by the file's extension), tests every entry and returns the
// entries sorted by source plate, row and column. Knows no plate dimensions and reads no settings.
// Thread-safety: stateless; each call reads its own file. A JSON map's text, and a delimited one's read
// with its digest, are read on the workers of the pool the calling thread works in, the rest on the
// calling thread. Another thread may
// raise the context's cancellation flag at any time; events reach the sink from the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

enum class GenePositionKind : std::uint8_t { gene, control, empty };

// "gene", "control", "empty".
std::string_view gene_position_kind_text(GenePositionKind kind);

struct GeneMapEntry {
  std::string source_plate;
  std::uint16_t row = 0;     // from 1
  std::uint16_t column = 0;  // from 1
  // Kept exactly as read; a gene position always has one that is not blank.
  std::optional<std::string> gene;
  GenePositionKind kind = GenePositionKind::gene;

  friend bool operator==(const GeneMapEntry&, const GeneMapEntry&) = default;
};

// On success: no position repeats, rows and columns are at least 1, every gene position names a
// gene, and the entries are sorted by source plate (bytewise, a prefix first), then row, then column.
// The first failure ends the read.
Result<std::vector<GeneMapEntry>> read_gene_map(const platform::Location& path, const AnalysisContext& context);

// A bound on the file that read_gene_map_with_hash holds whole; a larger one fails before it is read.
inline constexpr std::uint64_t kMaxGeneMapBytes = 512ULL * 1024 * 1024;

// read_gene_map of the file read once, with the SHA-256 (64 lower-case hexadecimal digits) of the very
// bytes that were decoded and the stamp of the descriptor they were read through.
struct HashedGeneMap {
  std::vector<GeneMapEntry> entries;
  std::string file_hash;
  platform::OpenedFileStamp opened;
};
Result<HashedGeneMap> read_gene_map_with_hash(const platform::Location& path, const AnalysisContext& context);

// A JSON map is read in pieces of about this many bytes, each cut at an element, on the workers of the
// pool the calling thread works in; the cuts depend on the text alone, never on the number of threads.
inline constexpr std::size_t kJsonGeneMapPieceBytes = 64 * 1024;

// The entries of a JSON map's text in file order, neither tested nor sorted, read in pieces of about
// `piece_bytes`; whatever the pieces, the entries and any failure are those of reading the text whole.
Result<std::vector<GeneMapEntry>> read_json_gene_map_entries(std::string_view text,
                                                             std::size_t piece_bytes = kJsonGeneMapPieceBytes);

// A delimited map read with its digest is read in stretches of about this many bytes, each beginning at
// a record, on the workers of the pool the calling thread works in; the stretches depend on the text
// alone.
inline constexpr std::size_t kDelimitedGeneMapStretchBytes = 64 * 1024;

// The entries of a delimited map's text in file order, neither tested nor sorted: tab-separated when
// `path` (which names the map in messages) ends in a tsv extension, comma-separated otherwise. Read in
// stretches of about `stretch_bytes`; whatever the stretches, the entries, any failure and the events
// are those of reading the text in one pass.
Result<std::vector<GeneMapEntry>> read_delimited_gene_map_entries(
    std::string_view text, const platform::Location& path, const AnalysisContext& context,
    std::size_t stretch_bytes = kDelimitedGeneMapStretchBytes);

// read_gene_map with a flag that nothing raises and no sink.
Result<std::vector<GeneMapEntry>> read_gene_map_uncancellable(const platform::Location& path);

}  // namespace tarvix::core
