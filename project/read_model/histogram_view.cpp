#include "project/read_model/histogram_view.hpp"

#include <cmath>
#include <fmt/format.h>

#include "core/native/table_rows.hpp"
#include "platform/number_text.hpp"
#include "platform/open_folder.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "project/read_model/artifact_table.hpp"
#include "project/read_model/view_records.hpp"

namespace tarvix::project {
namespace {

// The cell's number when it holds a finite one; a missing cell, a non-number, an infinity or NaN gives none.
std::optional<double> finite_cell_value(const std::vector<std::string>& row, std::size_t column) {
  if (column >= row.size()) return std::nullopt;
  const auto parsed = parse_float_text(trim_white_space(row[column]));
  if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
  return *parsed;
}

// Calls `visit` with each remaining row of `table`, in file order; a row that cannot be read fails at `path`.
template <typename Visit>
Result<void> for_each_table_row(core::TableRowReader& table, const std::filesystem::path& path, Visit&& visit) {
  for (;;) {
    auto row = core::next_table_text_row(table);
    if (!row) return std::unexpected(CoreError::parse(path.string(), display_core_error(row.error())));
    if (!*row) return {};
    visit(**row);
  }
}

// The bin of a finite value: the scaled offset rounded down, with a negative or NaN position in bin 0
// and anything past the end (the maximum itself) in the last bin.
std::uint64_t bin_of(double value, double minimum, double width, std::uint64_t bins) {
  if (width == 0.0) return 0;
  const double t = std::floor(((value - minimum) / width) * static_cast<double>(bins));
  if (!(t > 0.0)) return 0;
  if (t >= static_cast<double>(bins - 1)) return bins - 1;
  return static_cast<std::uint64_t>(t);
}

}  // namespace

Result<HistogramView> build_histogram_view(const platform::OpenFolder& root, const std::vector<ArtifactStatus>& artifacts, const std::string& artifact_id,
                                           const std::string& field, std::uint64_t bins) {
  const ArtifactStatus* artifact = TARVIX_TRY(find_project_artifact(artifacts, artifact_id));
  if (!is_viewable_table_path(artifact->path))
    return std::unexpected(
        CoreError::invalid_configuration("histograms are available for native table results and imported tables"));
  if (bins < 1 || bins > kMaxHistogramBins)
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("histogram bins must be between 1 and {}", kMaxHistogramBins)));

  const std::string trimmed_field(trim_white_space(field));
  // Both passes read one opening of the file, so a table replaced in between cannot mix two versions.
  const platform::Location file = TARVIX_TRY(locate_artifact_file(root, *artifact));
  const platform::InputFile table = TARVIX_TRY(core::open_table_file(file));
  core::TableRowReader first_pass = TARVIX_TRY(core::open_table_rows_from_start(table, artifact->path));
  const std::optional<std::size_t> column = find_table_column(first_pass.header(), trimmed_field);
  if (!column)
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("artifact {} has no field `{}`", platform::printed_path(artifact->path.native()), trimmed_field)));

  HistogramView view;
  view.artifact_id = artifact_id;
  view.field = field;
  view.counts.assign(bins, 0);
  double minimum = 0.0;
  double maximum = 0.0;
  TARVIX_TRY(for_each_table_row(first_pass, artifact->path, [&](const std::vector<std::string>& row) {
    const auto value = finite_cell_value(row, *column);
    if (!value) {
      ++view.missing_or_invalid_values;
      return;
    }
    if (view.finite_values == 0 || *value < minimum) minimum = *value;
    if (view.finite_values == 0 || *value > maximum) maximum = *value;
    ++view.finite_values;
  }));
  if (view.finite_values == 0) return view;

  view.minimum = minimum;
  view.maximum = maximum;
  const double width = maximum - minimum;
  core::TableRowReader second_pass = TARVIX_TRY(core::open_table_rows_from_start(table, artifact->path));
  TARVIX_TRY(for_each_table_row(second_pass, artifact->path, [&](const std::vector<std::string>& row) {
    if (const auto value = finite_cell_value(row, *column)) ++view.counts[bin_of(*value, minimum, width, bins)];
  }));
  return view;
}

}  // namespace tarvix::project
