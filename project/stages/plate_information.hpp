// Reads a plate-information table: one small delimited table per source plate whose records give a
// position's one-based row and column and the strain there ("empty", "control" or a gene), and turns
// it into that source plate's gene-map entries. The delimiter is a comma when the file's extension is
// "csv" in any letter case, a tab otherwise; fields may be double-quoted; there are no comment lines;
// the header names exactly "row", "column" and "strain" in any order, each compared trimmed and
// ASCII lower-cased; every record has the header's number of fields. The file is streamed through an
// 8 KiB buffer.
// Thread-safety: stateless; each call reads its own file on the calling thread. Another thread may
// raise the context's cancellation flag at any time; events reach the sink from the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/event.hpp"
#include "core/gene_map/gene_map.hpp"
#include "platform/core_error.hpp"
#include "platform/csv.hpp"

namespace tarvix::project {

// Header name ("row", "column", "strain") to field index.
using PlateInformationHeader = std::map<std::string, std::size_t, std::less<>>;

// The entries of `source_plate` (trimmed) in record order, each carrying that trimmed text. Fails
// with the first fault: a blank source plate, an unreadable file or record, a header that is not the
// three names, a coordinate cell that is not a one-based 16-bit number, a repeated position, an empty
// strain, a table without records, or a cancellation.
Result<std::vector<core::GeneMapEntry>> read_plate_information_table(const platform::Location& table,
                                                                     std::string_view source_plate,
                                                                     const core::AnalysisContext& context);

// The record loop of a table whose header was accepted: appends one entry per record to `entries`,
// reporting the step "read_map_rows" in batches of 256 records.
Result<void> read_plate_information_rows(platform::CsvReader& reader, const PlateInformationHeader& header,
                                         const std::filesystem::path& path, std::string_view source_plate,
                                         std::vector<core::GeneMapEntry>& entries,
                                         const core::AnalysisContext& context);

// The trimmed cell of `column` ("row" or "column") of a record, numbered `record_number` (the header
// is 1), as a one-based coordinate.
Result<std::uint16_t> lookup_plate_information_column(const PlateInformationHeader& header,
                                                      const platform::CsvRecord& record, std::string_view column,
                                                      std::uint64_t record_number, const std::filesystem::path& path);

}  // namespace tarvix::project
