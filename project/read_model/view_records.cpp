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
  Result<std::optional<Row>> (*next_native)(core::NativeTableReader&);
  Result<std::vector<Row>> (*read_json_text)(std::string_view);
  std::expected<Row, platform::CsvError> (*decode_text)(std::span<const std::string>,
                                                         const std::optional<platform::CsvPosition>&,
                                                         std::span<const std::string>);
};

template <typename Row>
Result<void> for_each_row(const platform::InputFile& opened, const std::filesystem::path& path,
                          const RowForms<Row>& forms, const std::function<void(const Row&)>& visit) {
  const std::string file = path.string();
  const std::optional<std::string_view> extension = platform::file_extension(file);
  if (extension == "tarvixt") {
    auto from_start = opened.duplicate_from_start();
    if (!from_start) return std::unexpected(platform::io_error_to_serialization_error(from_start.error()));
    core::NativeTableReader table = TARVIX_TRY(core::open_native_table(std::move(*from_start)));
    while (const std::optional<Row> row = TARVIX_TRY(forms.next_native(table))) visit(*row);
    return {};
  }
  if (extension == "json") {
    const auto text = platform::read_whole_open_file(opened);
    if (!text) return std::unexpected(CoreError::io(file, text.error()));
    for (const Row& row : TARVIX_TRY(forms.read_json_text(*text))) visit(row);
    return {};
  }
  core::DelimitedRows rows = TARVIX_TRY(core::DelimitedRows::open(opened, extension));
  const std::vector<std::string> header = rows.header();
  while (const auto cells = TARVIX_TRY(rows.next())) {
    const auto row = forms.decode_text(*cells, rows.position(), header);
    if (!row) return std::unexpected(platform::csv_error_to_serialization_error(row.error()));
    visit(*row);
  }
  return {};
}

constexpr RowForms<core::RocRow> kRocForms{core::next_native_roc_row, core::read_roc_rows_json_text,
                                           core::decode_roc_text_row};
constexpr RowForms<core::CosineRow> kCosineForms{core::next_native_cosine_row, core::read_cosine_rows_json_text,
                                                 core::decode_cosine_text_row};

// The recorded path under the root with its links resolved, none when nothing is there, once it is
// known not to lead out of the root.
Result<std::optional<std::filesystem::path>> locate_under_root(const std::filesystem::path& root,
                                                               std::string_view recorded) {
  const RecordedPaths paths = TARVIX_TRY(RecordedPaths::for_root(root));
  return paths.locate(recorded);
}

}  // namespace

Result<std::filesystem::path> locate_view_record(const std::filesystem::path& root, ArtifactId id) {
  TARVIX_TRY(locate_under_root(root, lookup_registered_artifact(id).path));
  return registered_artifact_path(root, id);
}

Result<std::filesystem::path> locate_artifact_file(const ArtifactStatus& artifact) {
  const std::filesystem::path recorded(artifact.id);
  const bool known = find_registered_artifact(artifact.id) != nullptr;
  std::filesystem::path root = artifact.path;
  for (auto part = recorded.begin(); part != recorded.end(); ++part) root = root.parent_path();
  if (!known || root / recorded != artifact.path)
    return std::unexpected(
        CoreError::invalid_configuration(fmt::format("unknown project artifact `{}`", artifact.id)));
  const std::optional<std::filesystem::path> resolved = TARVIX_TRY(locate_under_root(root, artifact.id));
  return resolved ? *resolved : artifact.path;
}

Result<platform::InputFile> open_view_table(const std::filesystem::path& path) {
  const std::string file = path.string();
  auto opened = platform::InputFile::open(file);
  if (opened) return std::move(*opened);
  if (platform::file_extension(file) == "json") return std::unexpected(CoreError::io(file, opened.error()));
  return std::unexpected(platform::io_error_to_serialization_error(opened.error()));
}

Result<void> for_each_roc_row(const platform::InputFile& file, const std::filesystem::path& path,
                              const std::function<void(const core::RocRow&)>& visit) {
  return for_each_row(file, path, kRocForms, visit);
}

Result<void> for_each_cosine_row(const platform::InputFile& file, const std::filesystem::path& path,
                                 const std::function<void(const core::CosineRow&)>& visit) {
  return for_each_row(file, path, kCosineForms, visit);
}

Result<void> for_each_roc_row(const std::filesystem::path& path, const std::function<void(const core::RocRow&)>& visit) {
  const platform::InputFile file = TARVIX_TRY(open_view_table(path));
  return for_each_roc_row(file, path, visit);
}

Result<void> for_each_cosine_row(const std::filesystem::path& path,
                                 const std::function<void(const core::CosineRow&)>& visit) {
  const platform::InputFile file = TARVIX_TRY(open_view_table(path));
  return for_each_cosine_row(file, path, visit);
}

}  // namespace tarvix::project
