/*
 * Turns the stem of a measurement file's name into a manifest record by cutting it at double
 * underscores and assigning the pieces by position, or returns a metadata error when the name does
 * not fit.
 */
#include "core/ingest/file_name_key.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace tarvix::core {
namespace {

// Splits at every "__", left to right, matches never overlapping ("a___b" gives "a" and "_b").
std::vector<std::string_view> split_fields(std::string_view stem) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t separator = stem.find("__");
    // Pushed before the end test, so the last field is kept too: with no separator left, substr
    // takes the whole rest. Even an empty stem yields one field.
    fields.push_back(stem.substr(0, separator));
    if (separator == std::string_view::npos) return fields;
    stem.remove_prefix(separator + 2);
  }
}

}  // namespace

Result<ManifestRecord> manifest_record_from_file_name(const std::filesystem::path& path) {
  const auto stem = platform::file_stem(path.native());
  if (!stem || !is_valid_utf8(*stem)) {
    return std::unexpected(CoreError::metadata("filename is not UTF-8: " + platform::printed_path(path.native())));
  }
  const std::vector<std::string_view> fields = split_fields(*stem);
  // An empty field, as from "A____P1__b1__r1", is refused even when the count fits.
  const bool well_formed = (fields.size() == 4 || fields.size() == 5) &&
                           std::none_of(fields.begin(), fields.end(), [](std::string_view field) { return field.empty(); });
  if (!well_formed) {
    return std::unexpected(CoreError::metadata(
        "expected condition__[detail__]source_plate__batch__replicate, got " + std::string(*stem)));
  }
  // The count alone decides: "A__x__P1__b1__r1" has detail x, while "A__P1__b1__r1" has none and
  // its plate moves to index 1.
  const bool has_detail = fields.size() == 5;
  ManifestRecord record;
  record.path = path;
  record.condition = std::string(fields[0]);
  if (has_detail) record.detail = std::string(fields[1]);
  record.source_plate = std::string(fields[has_detail ? 2 : 1]);
  // Counted from the end, so the optional detail does not shift it: index 2 of four, 3 of five.
  record.batch = std::string(fields[fields.size() - 2]);
  record.replicate = std::string(fields.back());
  return record;
}

}  // namespace tarvix::core
