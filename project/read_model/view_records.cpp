/*
 * Turns registered project records into paths that stay inside the project root, and streams the
 * rows of ROC and cosine tables to a callback. The locate functions yield a path, open_view_table
 * opens it, and for_each_row picks one of three readers for the opened file. The public row
 * streams differ only in the set of decoders they pass to that shared template. The overloads that
 * take just a path open the table and delegate to those that take an opened one.
 */
#include "project/read_model/view_records.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/native/delimited_rows.hpp"
#include "core/native/native_table.hpp"
#include "platform/codec_failure.hpp"
#include "platform/paths.hpp"
#include "project/persistence/file_stamps.hpp"

namespace tarvix::project {
namespace {

// The decoders of one row type in each of its three forms.
template <typename Row>
struct RowForms {
  // An empty optional marks the end of the table, which is what ends the native loop below.
  Result<std::optional<Row>> (*next_native)(core::NativeTableReader&);
  Result<std::vector<Row>> (*read_json_text)(std::string_view);
  std::expected<Row, platform::CsvError> (*decode_text)(std::span<const std::string>,
                                                         const std::optional<platform::CsvPosition>&,
                                                         std::span<const std::string>);
};

// Native and delimited rows reach `visit` as they are decoded, so an error in a later row comes
// after the earlier rows were visited. A caller that collects rows must discard them on failure.
template <typename Row>
Result<void> for_each_row(const platform::InputFile& opened, const platform::Location& path,
                          const RowForms<Row>& forms, const std::function<void(const Row&)>& visit) {
  const std::string file = path.shown_string();
  const std::optional<std::string_view> extension = platform::file_extension(file);
  // A path without an extension equals neither literal and so falls through to the delimited
  // reader.
  if (extension == "tarvixt") {
    // The native reader takes ownership of its handle, so it is given a duplicate and `opened`
    // stays usable for the caller's next pass.
    auto from_start = opened.duplicate_from_start();
    if (!from_start) return std::unexpected(platform::io_error_to_serialization_error(from_start.error()));
    core::NativeTableReader table = TARVIX_TRY(core::open_native_table(std::move(*from_start)));
    while (const std::optional<Row> row = TARVIX_TRY(forms.next_native(table))) visit(*row);
    return {};
  }
  if (extension == "json") {
    const auto text = platform::read_whole_open_file(opened);
    if (!text) return std::unexpected(CoreError::io(file, text.error()));
    // The whole array is decoded before the first visit, so malformed JSON delivers no rows at
    // all.
    for (const Row& row : TARVIX_TRY(forms.read_json_text(*text))) visit(row);
    return {};
  }
  core::DelimitedRows rows = TARVIX_TRY(core::DelimitedRows::open(opened, extension));
  const std::vector<std::string> header = rows.header();
  while (const auto cells = TARVIX_TRY(rows.next())) {
    // The position is taken after next(), in the same iteration as the cells it is passed with.
    const auto row = forms.decode_text(*cells, rows.position(), header);
    if (!row) return std::unexpected(platform::csv_error_to_serialization_error(row.error()));
    visit(*row);
  }
  return {};
}

// The order is native, JSON, text. The three pointer types differ, so swapped entries do not
// compile.
constexpr RowForms<core::RocRow> kRocForms{core::next_native_roc_row, core::read_roc_rows_json_text,
                                           core::decode_roc_text_row};
constexpr RowForms<core::CosineRow> kCosineForms{core::next_native_cosine_row, core::read_cosine_rows_json_text,
                                                 core::decode_cosine_text_row};

}  // namespace

// Only the failure of locate matters here. Its value is dropped and the registered path is
// returned.
Result<platform::Location> locate_view_record(const platform::OpenFolder& root, ArtifactId id) {
  TARVIX_TRY(RecordedPaths(root).locate(lookup_registered_artifact(id).path));
  return registered_artifact_path(root, id);
}

Result<platform::Location> locate_artifact_file(const platform::OpenFolder& root, const ArtifactStatus& artifact) {
  // This comes before the join because the id itself serves as the relative path: an id unknown to
  // the registry never becomes a path.
  if (find_registered_artifact(artifact.id) == nullptr)
    return std::unexpected(
        CoreError::invalid_configuration(fmt::format("unknown project artifact `{}`", artifact.id)));
  TARVIX_TRY(RecordedPaths(root).locate(artifact.id));
  return root / artifact.id;
}

// The choice of error mirrors the branches of for_each_row, Io for JSON and Serialization
// otherwise, so the two must change together.
Result<platform::InputFile> open_view_table(const platform::Location& path) {
  auto opened = platform::InputFile::open(path);
  if (opened) return std::move(*opened);
  if (platform::file_extension(path.path().native()) == "json")
    return std::unexpected(CoreError::io(path.shown_string(), opened.error()));
  return std::unexpected(platform::io_error_to_serialization_error(opened.error()));
}

Result<void> for_each_roc_row(const platform::InputFile& file, const platform::Location& path,
                              const std::function<void(const core::RocRow&)>& visit) {
  return for_each_row(file, path, kRocForms, visit);
}

Result<void> for_each_cosine_row(const platform::InputFile& file, const platform::Location& path,
                                 const std::function<void(const core::CosineRow&)>& visit) {
  return for_each_row(file, path, kCosineForms, visit);
}

// The opening lasts for this call only, so two calls may read different files if the path is
// replaced between them.
Result<void> for_each_roc_row(const platform::Location& path, const std::function<void(const core::RocRow&)>& visit) {
  const platform::InputFile file = TARVIX_TRY(open_view_table(path));
  return for_each_roc_row(file, path, visit);
}

Result<void> for_each_cosine_row(const platform::Location& path,
                                 const std::function<void(const core::CosineRow&)>& visit) {
  const platform::InputFile file = TARVIX_TRY(open_view_table(path));
  return for_each_cosine_row(file, path, visit);
}

}  // namespace tarvix::project
