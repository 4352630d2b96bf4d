#include "project/read_model/view_records.hpp"

#include <optional>
#include <span>
#include <vector>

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
  Result<std::optional<Row>> (*next_native)(core::NativeTableReader&);
  Result<std::vector<Row>> (*read_json)(const std::string&);
  std::expected<Row, platform::CsvError> (*decode_text)(std::span<const std::string>,
                                                         const std::optional<platform::CsvPosition>&,
                                                         std::span<const std::string>);
};

template <typename Row>
Result<void> for_each_row(const std::filesystem::path& path, const RowForms<Row>& forms,
                          const std::function<void(const Row&)>& visit) {
  const std::string file = path.string();
  const std::optional<std::string_view> extension = platform::file_extension(file);
  if (extension == "tarvixt") {
    core::NativeTableReader table = TARVIX_TRY(core::open_native_table(file));
    while (const std::optional<Row> row = TARVIX_TRY(forms.next_native(table))) visit(*row);
    return {};
  }
  if (extension == "json") {
    for (const Row& row : TARVIX_TRY(forms.read_json(file))) visit(row);
    return {};
  }
  core::DelimitedRows rows = TARVIX_TRY(core::DelimitedRows::open(file, extension));
  const std::vector<std::string> header = rows.header();
  while (const auto cells = TARVIX_TRY(rows.next())) {
    const auto row = forms.decode_text(*cells, rows.position(), header);
    if (!row) return std::unexpected(platform::csv_error_to_serialization_error(row.error()));
    visit(*row);
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> locate_view_record(const std::filesystem::path& root, ArtifactId id) {
  const std::string_view registered = lookup_registered_artifact(id).path;
  const RecordedPaths paths = TARVIX_TRY(RecordedPaths::for_root(root));
  TARVIX_TRY(paths.locate(registered));
  return registered_artifact_path(root, id);
}

Result<void> for_each_roc_row(const std::filesystem::path& path, const std::function<void(const core::RocRow&)>& visit) {
  static constexpr RowForms<core::RocRow> forms{core::next_native_roc_row, core::read_roc_rows_json,
                                                core::decode_roc_text_row};
  return for_each_row(path, forms, visit);
}

Result<void> for_each_cosine_row(const std::filesystem::path& path,
                                 const std::function<void(const core::CosineRow&)>& visit) {
  static constexpr RowForms<core::CosineRow> forms{core::next_native_cosine_row, core::read_cosine_rows_json,
                                                   core::decode_cosine_text_row};
  return for_each_row(path, forms, visit);
}

}  // namespace tarvix::project
