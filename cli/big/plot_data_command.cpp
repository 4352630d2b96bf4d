// `big plot-data`: the definition, the conversion and the body.
#include "cli/big/plot_data_command.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/big/big_runner.hpp"
#include "cli/big/big_subcommands.hpp"
#include "cli/big/console.hpp"
#include "cli/output/error_conversion.hpp"
#include "platform/codec_failure.hpp"
#include "platform/core_error.hpp"
#include "platform/json_writer.hpp"
#include "platform/number_text.hpp"
#include "project/read_model/query_result_json.hpp"

namespace tarvix::cli::big {
namespace {

using platform::ArgumentForm;

// Turns a chosen figure into one read-model query and prints the answer as JSON or CSV.
// plot_data_from converts the parser's matches to a PlotData, run_big_plot_data resolves the
// project and runs the query built by plot_query, and write_plot_data picks the format. The CSV
// path selects its table writer by the type held in the result, not by the plot asked for, so a
// new figure needs a case in plot_query as well as in figure_table. The table writers only append
// records; locking stdout, flushing and converting errors is left to write_plot_csv.
constexpr std::uint64_t kDefaultDensityBins = 64;
// Has to stay inside the range 21 through 501, which the help of --points states as a literal;
// likewise the 64 bins above and their 8 through 128.
constexpr std::uint64_t kDefaultCosinePoints = 161;
// The comparison figure always asks for this many ROC points.
constexpr std::uint64_t kComparisonRocPoints = 5000;

// Made once per process: every later build of the tree hands the parser the very same texts.
const std::string& default_bins_text() {
  // Built on the first call and kept until the process exits, so the returned reference does not
  // dangle while a command tree is in use.
  static const std::string text = std::to_string(kDefaultDensityBins);
  return text;
}
const std::string& default_points_text() {
  static const std::string text = std::to_string(kDefaultCosinePoints);
  return text;
}

// Each kind picks up its own options and silently ignores the rest: `--plot comparison --bins 32`
// still asks for 5000 ROC points and drops the 32. The branch matters to the threshold-loss figure
// alone.
project::ReadModelQuery plot_query(const PlotData& plot) {
  switch (plot.plot) {
    case PlotKind::ThresholdLoss: return project::query::QcThresholdLoss{plot.branch};
    case PlotKind::ReproducibilityDensity: return project::query::ReproducibilityDensityPlot{plot.bins};
    case PlotKind::CosineDensity: return project::query::CosineDensity{plot.points, plot.include_different_operons};
    case PlotKind::Comparison: return project::query::ComparisonPlot{kComparisonRocPoints};
  }
  // Reached only when the enum holds a value outside the four cases. Leaving out a default label
  // lets compilers that check switches warn when a new kind is not handled.
  fault("unknown plot kind");
}

// Standard output as a CSV sink; the caller holds the stream's lock.
class StandardOutputSink final : public platform::CsvByteSink {
 public:
  // An empty view may carry a null pointer, so it succeeds without reaching fwrite. With an
  // element size of 1, fwrite returns the number of bytes taken, and a smaller number than asked
  // is a failure even though part of the text may be in the stream. Success means that stdio
  // accepted the bytes, not that they reached the descriptor.
  std::expected<void, std::string> write(std::string_view bytes) override {
    if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size()) return {};
    // Has to follow the failed fwrite directly, since another library call in between could
    // replace errno.
    return std::unexpected(last_os_error().message());
  }
};

// Holds the stdio lock of stdout for a scope, so that output from other threads through stdio
// cannot land between two records. The lock is recursive for its owner: the fwrite calls of the
// sink take it again without blocking. Other processes sharing the descriptor are not held back.
class StandardOutputLock {
 public:
  StandardOutputLock() { ::flockfile(stdout); }
  ~StandardOutputLock() { ::funlockfile(stdout); }
  // A copy would unlock in its destructor a lock that was taken only once.
  StandardOutputLock(const StandardOutputLock&) = delete;
  StandardOutputLock& operator=(const StandardOutputLock&) = delete;
};

// Real columns of all four tables pass through here, directly or through optional_real_cell, so a
// change of number format affects them all.
std::string real_cell(double value) { return positional_number_text(value); }
// A missing statistic becomes an empty cell, which keeps it distinct from a computed 0.
std::string optional_real_cell(const std::optional<double>& value) { return value ? real_cell(*value) : std::string(); }
std::string count_cell(std::uint64_t value) { return std::to_string(value); }

using Rows = platform::CsvWriter;

// Two kinds of row share one eight-column header. Plate rows fill failed_percent and group_count
// and leave the last two cells empty; the rows of the other two series do the reverse. A new
// column needs a cell in both kinds, and a view without data gives the header alone.
std::expected<void, platform::CsvError> write_threshold_loss_rows(Rows& rows, const project::QcThresholdLossView& view) {
  const std::string branch(core::branch_name(view.branch));
  auto written = rows.write_record(std::vector<std::string_view>{"branch", "figure", "criterion", "threshold",
                                                                 "failed_percent", "group_count", "failed_count",
                                                                 "total_count"});
  if (!written) return written;
  for (const auto& entry : view.plate_series) {
    for (const auto& group : entry.groups) {
      // One row per group: an entry with three groups repeats its criterion and threshold three
      // times, and an entry without groups leaves no row.
      written = rows.write_record(std::vector<std::string>{branch, "plate_threshold_loss",
                                                           std::string(core::qc_metric_name(entry.criterion)),
                                                           real_cell(entry.threshold), real_cell(group.failed_percent),
                                                           count_cell(group.group_count), "", ""});
      if (!written) return written;
    }
  }
  // Holds pointers so that the point vectors are not copied. The names go into the figure column
  // as they stand, where readers tell the series apart by them.
  const std::pair<const char*, const std::vector<project::ThresholdLossPoint>*> series[] = {
      {"condition_mw_threshold_loss", &view.condition_mw_series},
      {"direct_variance_threshold_loss", &view.direct_variance_series}};
  for (const auto& [figure, points] : series) {
    for (const auto& point : *points) {
      written = rows.write_record(std::vector<std::string>{branch, figure, std::string(core::qc_metric_name(point.criterion)),
                                                           real_cell(point.threshold), "", "",
                                                           count_cell(point.failed_count), count_cell(point.total_count)});
      if (!written) return written;
    }
  }
  return {};
}

// Writes one row per grid cell, zero counts included, first for the original and then for the
// curated branch. Axis limits and statistics repeat on each row. With 64 bins that is 4096 rows
// per branch, 8192 in all after the header.
std::expected<void, platform::CsvError> write_density_rows(Rows& rows, const core::ReproducibilityDensityView& view) {
  auto written = rows.write_record(std::vector<std::string_view>{
      "branch", "x_bin", "y_bin", "count", "axis_minimum", "axis_maximum", "matched_observations",
      "plotted_observations", "pearson_r", "p_value", "ci95_low", "ci95_high", "bootstrap_resamples", "bootstrap_seed"});
  if (!written) return written;
  for (const core::ReproducibilityDensity* density : {&view.original, &view.curated}) {
    const std::string branch(core::branch_name(density->branch));
    const core::ReproducibilityStatistics& statistics = density->statistics;
    // The counts lie row by row with x running fastest: with 64 bins, index 200 is x_bin 200 % 64
    // = 8 and y_bin 200 / 64 = 3. Zero bins with counts present would divide by zero, which the
    // grid check in write_plot_csv rules out beforehand.
    for (std::uint64_t i = 0; i < density->counts.size(); ++i) {
      written = rows.write_record(std::vector<std::string>{
          branch, count_cell(i % density->bins), count_cell(i / density->bins), count_cell(density->counts[i]),
          real_cell(view.axis_minimum), real_cell(view.axis_maximum), count_cell(statistics.observation_count),
          count_cell(density->plotted_observation_count), optional_real_cell(statistics.pearson_r),
          optional_real_cell(statistics.p_value), optional_real_cell(statistics.ci95_low),
          optional_real_cell(statistics.ci95_high), count_cell(statistics.bootstrap_resamples),
          count_cell(statistics.seed)});
      if (!written) return written;
    }
  }
  return {};
}

// Writes one row per sample point and repeats the values of its series on each, so a series
// without points does not show up at all, not even with its observation_count.
std::expected<void, platform::CsvError> write_cosine_rows(Rows& rows, const project::CosineDensityView& view) {
  auto written = rows.write_record(std::vector<std::string_view>{"branch", "same_operon", "observation_count",
                                                                 "bandwidth", "cosine_similarity", "estimated_density"});
  if (!written) return written;
  for (const auto& series : view.series) {
    for (const auto& point : series.points) {
      written = rows.write_record(std::vector<std::string>{
          std::string(core::branch_name(series.branch)), series.same_operon ? "true" : "false",
          count_cell(series.observation_count), optional_real_cell(series.bandwidth), real_cell(point.x),
          real_cell(point.y)});
      if (!written) return written;
    }
  }
  return {};
}

// The auc and the two counts belong to a curve, while delta_auc belongs to the whole comparison
// and is therefore the same on the rows of both branches. A curve without points leaves no row,
// and its auc is then absent from the table.
std::expected<void, platform::CsvError> write_comparison_rows(Rows& rows, const project::ComparisonPlotView& view) {
  auto written = rows.write_record(std::vector<std::string_view>{"branch", "auc", "positive_count", "negative_count",
                                                                 "false_positive_rate", "true_positive_rate",
                                                                 "delta_auc"});
  if (!written) return written;
  for (const project::BranchRocCurve* curve : {&view.original, &view.curated}) {
    for (const auto& point : curve->points) {
      written = rows.write_record(std::vector<std::string>{
          std::string(core::branch_name(curve->branch)), optional_real_cell(curve->auc),
          count_cell(curve->positive_count), count_cell(curve->negative_count), real_cell(point.x), real_cell(point.y),
          optional_real_cell(view.delta_auc)});
      if (!written) return written;
    }
  }
  return {};
}

using CsvTable = std::function<std::expected<void, platform::CsvError>(Rows&)>;

// The figure's table writer; none for a result that is not a figure.
std::optional<CsvTable> figure_table(const project::QueryResult& result) {
  // get_if yields a pointer into the result and the lambda keeps that pointer, so the returned
  // table may be called only while the result is alive and unchanged.
  if (const auto* loss = std::get_if<project::QcThresholdLossView>(&result))
    return [loss](Rows& rows) { return write_threshold_loss_rows(rows, *loss); };
  if (const auto* density = std::get_if<core::ReproducibilityDensityView>(&result))
    return [density](Rows& rows) { return write_density_rows(rows, *density); };
  if (const auto* cosine = std::get_if<project::CosineDensityView>(&result))
    return [cosine](Rows& rows) { return write_cosine_rows(rows, *cosine); };
  if (const auto* comparison = std::get_if<project::ComparisonPlotView>(&result))
    return [comparison](Rows& rows) { return write_comparison_rows(rows, *comparison); };
  return std::nullopt;
}

// A density's cells are written by index from its counts; a grid they do not fill is a broken view.
bool density_fills_grid(const core::ReproducibilityDensity& density) {
  // The test for zero is needed on its own: no bins and no counts would pass the comparison as 0
  // == 0. For 64 bins the vector must hold exactly 4096 counts.
  return density.bins != 0 && density.counts.size() == density.bins * density.bins;
}

// Builds the whole document in memory first, so a result that fails to serialize puts nothing on
// standard output. The CSV path instead streams its records.
Result<void> write_plot_json(const project::QueryResult& result) {
  platform::JsonWriter writer({platform::JsonLayout::pretty});
  TARVIX_TRY(project::serialize_query_result_json(result, writer));
  std::string text = writer.take_document();
  text += '\n';
  write_standard_output(text);
  return {};
}

// Both checks on the result stand before the lock and the first record, because a row once written
// cannot be taken back.
Result<void> write_plot_csv(const project::QueryResult& result) {
  const std::optional<CsvTable> table = figure_table(result);
  if (!table) return std::unexpected(CoreError::internal_invariant("plot-data received a non-plot query result"));
  if (const auto* density = std::get_if<core::ReproducibilityDensityView>(&result);
      density && !(density_fills_grid(density->original) && density_fills_grid(density->curated)))
    return std::unexpected(
        CoreError::internal_invariant("plot-data received a reproducibility density whose counts do not fill its grid"));

  // Declared first and so destroyed last: the writer and the sink are gone before other threads
  // get the stream.
  StandardOutputLock lock;
  StandardOutputSink sink;
  platform::CsvWriter rows(sink, ',');
  if (auto written = (*table)(rows); !written) return std::unexpected(convert_csv_error_to_serialization_error(written.error()));
  // Two flushes in this order: the CSV writer hands what it still holds to the sink, then fflush
  // empties the stdio buffer. The other way round, the last records could stay in that buffer.
  if (auto flushed = rows.flush(); !flushed) return std::unexpected(convert_csv_error_to_serialization_error(flushed.error()));
  // A full disk or closed pipe may show up only here, while it can still be returned as an error;
  // the implicit flush at process exit would come too late for that.
  if (std::fflush(stdout) != 0)
    return std::unexpected(convert_io_error_to_serialization_error(last_os_error()));
  return {};
}

}  // namespace

// The id strings are the link to plot_data_from and have to change in both places. Project and
// plot must be typed, and the other options carry defaults.
platform::Command plot_data_command() {
  return {.name = "plot-data",
          .about = "Export the bounded data used by a desktop analytical figure as JSON or CSV",
          .arguments = {
              project_argument("Project containing the authoritative source artifacts"),
              {.id = "plot", .form = ArgumentForm::Option, .long_flag = "plot", .value_name = "PLOT",
               .parser = plot_kind_values(), .required = true, .help = "Analytical figure data to query"},
              {.id = "format", .form = ArgumentForm::Option, .long_flag = "format", .value_name = "FORMAT",
               .parser = plot_format_values(), .default_value = "json",
               .help = "Serialization for the plot-ready output"},
              {.id = "branch", .form = ArgumentForm::Option, .long_flag = "branch", .value_name = "BRANCH",
               .parser = branch_values(), .default_value = "original", .help = "QC branch for threshold-loss data"},
              {.id = "bins", .form = ArgumentForm::Option, .long_flag = "bins", .value_name = "N",
               .parser = platform::count_values(), .default_value = default_bins_text(),
               .help = "Density-grid bins; valid range is 8 through 128"},
              {.id = "points", .form = ArgumentForm::Option, .long_flag = "points", .value_name = "N",
               .parser = platform::count_values(), .default_value = default_points_text(),
               .help = "KDE sample points; valid range is 21 through 501"},
              flag_argument("include_different_operons", "include-different-operons",
                            "Include different-operon cosine distributions in addition to parity series"),
          }};
}

// Reads all arguments as required, which works because the options that may be left out have a
// default and a flag has a value either way. The first failure ends the conversion.
BigConversion plot_data_from(platform::ArgMatches& m) {
  PlotData plot;
  plot.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  plot.plot = TARVIX_TRY(required_argument<take_plot_argument>(m, "plot"));
  plot.format = TARVIX_TRY(required_argument<take_format_argument>(m, "format"));
  plot.branch = TARVIX_TRY(required_argument<take_branch_argument>(m, "branch"));
  plot.bins = TARVIX_TRY(required_argument<take_count_argument>(m, "bins"));
  plot.points = TARVIX_TRY(required_argument<take_count_argument>(m, "points"));
  plot.include_different_operons = TARVIX_TRY(required_argument<take_bool_argument>(m, "include_different_operons"));
  return plot;
}

// jsonl only reaches the resolving of the project; the form of the data follows plot.format alone.
Result<void> run_big_plot_data(const PlotData& plot, bool jsonl) {
  const project::ResolvedProject project = TARVIX_TRY(resolve_project_directory(plot.project, jsonl));
  project::QueryResult result = TARVIX_TRY(project::run_read_model_query(project, plot_query(plot)));
  return write_plot_data(std::move(result), plot.format);
}

// Owns the result for the whole call, which keeps the pointers inside the CSV table valid. Any
// format other than Json takes the CSV path.
Result<void> write_plot_data(project::QueryResult result, PlotFormat format) {
  return format == PlotFormat::Json ? write_plot_json(result) : write_plot_csv(result);
}

// Serves a failed record and a failed flush alike, so both reach the caller as the same kind of
// error.
CoreError convert_csv_error_to_serialization_error(const platform::CsvError& error) {
  return platform::csv_error_to_serialization_error(error);
}

}  // namespace tarvix::cli::big
