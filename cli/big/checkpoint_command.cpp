// `big checkpoint` and its one subcommand `compare`: the definitions, the conversion and the body.
#include "cli/big/checkpoint_command.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/big/big_subcommands.hpp"
#include "cli/big/checkpoint_report.hpp"
#include "cli/big/console.hpp"
#include "cli/big/next_command.hpp"
#include "platform/buffered_file.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tarvix::cli::big {
namespace {

using platform::ArgumentForm;
using project::CheckpointComparisonReport;
using project::CheckpointStage;
using project::CheckpointTableSummary;

// Used through its text form as the default of --max-differences, so the help and the conversion
// follow this one number.
constexpr std::uint64_t kDefaultMaxDifferences = 100;

// Made once per process: every later build of the tree hands the parser the very same text.
const std::string& default_max_differences_text() {
  static const std::string text = std::to_string(kDefaultMaxDifferences);
  return text;
}

// The ids are the keys that checkpoint_command_from_arg_matches reads, so a renamed id must change
// there too. The id "max_differences" has an underscore, while the flag the user types has a
// hyphen.
platform::Command compare_subcommand() {
  return {.name = "compare",
          .about = "Compare a Tarvix checkpoint run with a sealed Quorvane golden fixture",
          .arguments = {
              {.id = "expected", .form = ArgumentForm::Option, .long_flag = "expected", .value_name = "FIXTURE",
               .parser = platform::path_values(), .required = true,
               .help = "Fixture directory containing manifest.json, comparison.toml, and expected tables"},
              {.id = "actual", .form = ArgumentForm::Option, .long_flag = "actual", .value_name = "DIRECTORY",
               .parser = platform::path_values(), .required = true,
               .help = "Tarvix validation-run directory containing canonical checkpoint CSV tables"},
              {.id = "report", .form = ArgumentForm::Option, .long_flag = "report", .value_name = "FILE.json",
               .parser = platform::path_values(), .help = "Optional machine-readable comparison report"},
              {.id = "max_differences", .form = ArgumentForm::Option, .long_flag = "max-differences",
               .value_name = "N", .parser = platform::count_values(), .default_value = default_max_differences_text(),
               .help = "Maximum individual differences retained in the report"},
          }};
}

// Spells the stage for the console line, as in "QualityControl"; the JSON report takes its names
// from checkpoint_stage_name instead, as in "quality-control".
std::string_view debug_checkpoint_stage(CheckpointStage stage) {
  switch (stage) {
    case CheckpointStage::import: return "Import";
    case CheckpointStage::normalization: return "Normalization";
    case CheckpointStage::quality_control: return "QualityControl";
    case CheckpointStage::curation: return "Curation";
    case CheckpointStage::reproducibility: return "Reproducibility";
    case CheckpointStage::scoring: return "Scoring";
    case CheckpointStage::comparison: return "Comparison";
  }
  // The switch has no default label, so a compiler can warn when a new stage lacks a case; a value
  // outside the enumeration ends here.
  fault("unknown checkpoint stage");
}

// A table "wells" of the curation stage with 10 expected and 9 actual rows starts "Curation wells:
// expected_rows=10, actual_rows=9". The text brings its own line break.
std::string checkpoint_table_line(const CheckpointTableSummary& table) {
  return fmt::format(
      "{} {}: expected_rows={}, actual_rows={}, exact={}, numerical={}, missingness={}, missing_rows={}, "
      "unexpected_rows={}, ordering={}, duplicates={}\n",
      debug_checkpoint_stage(table.stage), table.table, table.expected_rows, table.actual_rows, table.exact_mismatches,
      table.numerical_mismatches, table.missingness_mismatches, table.missing_rows, table.unexpected_rows,
      table.ordering_mismatches, table.duplicate_mismatches);
}

// Differences are not an error of the comparison call: they come back as data in the report, and
// this function turns them into an error at its end. The verdict rests on report.equivalent alone
// and is not worked out again from the table counts.
Result<void> run_checkpoint_compare(const CheckpointCommand::Compare& compare, bool force) {
  const CheckpointComparisonReport report =
      TARVIX_TRY(project::run_checkpoint_comparison(compare.expected, compare.actual, compare.max_differences));
  for (const CheckpointTableSummary& table : report.tables) write_standard_output(checkpoint_table_line(table));
  if (compare.report) {
    // Written before the verdict is looked at, so a run that differs still leaves its report. When
    // the write fails, its error is returned in place of the verdict.
    TARVIX_TRY(write_checkpoint_report_file(*compare.report, report, force));
    write_standard_output(fmt::format("checkpoint report: {}\n", platform::display_path_canonical(*compare.report)));
  }
  if (report.equivalent) {
    write_standard_output(fmt::format("checkpoint fixture passed: {}\n", report.fixture_id));
    return {};
  }
  // report.differences holds the kept entries and differences_truncated counts the ones left out.
  // With 100 kept and 25 left out the message ends "100 recorded differences and 25 additional
  // differences"; with none left out the tail is empty.
  const std::string additional = report.differences_truncated == 0
                                     ? std::string()
                                     : fmt::format(" and {} additional differences", report.differences_truncated);
  return std::unexpected(CoreError::invalid_configuration(
      fmt::format("checkpoint fixture {} does not match the Tarvix run: {} recorded differences{}", report.fixture_id,
                  report.differences.size(), additional)));
}

}  // namespace

// Has no arguments of its own: the options belong to the nested `compare`, so the conversion must
// take a second subcommand out of the matches.
platform::Command checkpoint_command() {
  return {.name = "checkpoint",
          .about = "Compare Tarvix audit checkpoints with sealed Quorvane fixtures",
          .subcommand_required = true,
          .help_when_empty = true,
          .subcommands = {compare_subcommand()}};
}

std::expected<CheckpointCommand, CliConversionError> checkpoint_command_from_arg_matches(platform::ArgMatches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return std::unexpected(missing_subcommand());
  // `name` and `m` refer into `chosen`, which must stay alive until the last value has been taken.
  auto& [name, m] = *chosen;
  if (name != "compare") return std::unexpected(unrecognized_subcommand(name));
  CheckpointCommand::Compare compare;
  compare.expected = TARVIX_TRY(required_argument<take_path_argument>(m, "expected"));
  compare.actual = TARVIX_TRY(required_argument<take_path_argument>(m, "actual"));
  // Stays empty when --report is absent, and run_checkpoint_compare then writes no file.
  compare.report = take_path_argument(m, "report");
  // The definition gives this option a default, so leaving out --max-differences still yields 100
  // here.
  compare.max_differences = TARVIX_TRY(required_argument<take_count_argument>(m, "max_differences"));
  return CheckpointCommand{std::move(compare)};
}

// Wraps the result in the Checkpoint alternative of BigCommand, which gives this function the
// signature that the subcommand table expects.
BigConversion checkpoint_from(platform::ArgMatches& matches) {
  auto command = checkpoint_command_from_arg_matches(matches);
  if (!command) return std::unexpected(command.error());
  return Checkpoint{*std::move(command)};
}

Result<void> run_checkpoint_command(const CheckpointCommand& command, bool force) {
  // The lambda accepts only Compare, so a further alternative in the command's variant does not
  // compile until it is handled here.
  return std::visit([force](const CheckpointCommand::Compare& compare) { return run_checkpoint_compare(compare, force); },
                    command.value);
}

// Text passes through three stages: the JSON writer builds it in memory, `spill` moves it to the
// buffered writer after each list element, and that one writes to the temporary file. A long
// report is therefore not held in memory as one JSON text.
Result<void> write_checkpoint_report_file(const std::filesystem::path& file, const CheckpointComparisonReport& report,
                                          bool force) {
  const auto existing = force ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse;
  // Dropped before its commit, the temporary file removes itself.
  platform::AtomicFile target =
      TARVIX_TRY(platform::AtomicFile::create(platform::Location::outside(file), platform::AtomicWriteOptions{existing, true}));
  platform::BufferedFileWriter out(target, platform::BufferedFileWriter::kTableBuffer);
  // Empties the JSON writer's output while the writer keeps its place in the document, so the next
  // element continues where this piece ended. target.fail turns a write error into the error that
  // is returned.
  const auto spill = [&](platform::JsonWriter& writer) -> Result<void> {
    const std::string text = writer.take_output();
    if (const auto error = out.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
      return std::unexpected(target.fail(error));
    return {};
  };
  platform::JsonWriter writer;
  TARVIX_TRY(write_checkpoint_report_json(writer, report, spill));
  // The members and brackets after the last list element are still in the writer. For a report
  // with no tables and no differences, this call moves the whole document.
  TARVIX_TRY(spill(writer));
  // Must come before the commit, or bytes still in the buffer would be absent from the file that
  // is renamed into place.
  if (const auto error = out.flush()) return std::unexpected(target.fail(error));
  return target.commit();
}

}  // namespace tarvix::cli::big
