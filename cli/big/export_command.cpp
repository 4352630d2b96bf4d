// `big export` and its four subcommands: the definitions, the conversion and the bodies.
#include "cli/big/export_command.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "cli/big/big_runner.hpp"
#include "cli/big/big_subcommands.hpp"
#include "cli/big/console.hpp"
#include "core/domain/diagnostic.hpp"
#include "core/domain/domain_json.hpp"
#include "platform/json_writer.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/export/export_file.hpp"
#include "project/export/export_leftovers.hpp"
#include "project/export/legacy_score_export.hpp"
#include "project/export/table_export.hpp"
#include "project/export/wide_profile_export.hpp"
#include "project/export/legacy_bundle.hpp"
#include "project/export/publication_outcome.hpp"

namespace tarvix::cli::big {
namespace {

namespace fs = std::filesystem;
using platform::Argument;
using platform::ArgumentForm;

// The project positional of the export subcommands carries no help text.
Argument export_project_argument() { return project_argument(""); }

// Required here, while the quorvane subcommand gives the same id to an optional flag, because it
// can derive a folder of its own.
Argument output_file_argument() {
  return {.id = "output", .value_name = "OUTPUT", .parser = platform::path_values(), .required = true};
}

// The default means the matches hold a branch even when the user names none, which lets the
// conversion read it as a required argument.
Argument branch_argument() {
  return {.id = "branch", .form = ArgumentForm::Option, .long_flag = "branch", .value_name = "BRANCH",
          .parser = branch_values(), .default_value = "original"};
}

// Neither option has a default value here, because both defaults depend on the project: they are
// worked out once it has been resolved, when the export runs.
platform::Command quorvane_subcommand() {
  return {.name = "quorvane",
          .about = "Export all six Quorvane dataset and S-score files from a scored project",
          .arguments = {
              export_project_argument(),
              {.id = "prefix", .form = ArgumentForm::Option, .long_flag = "prefix", .value_name = "NAME",
               .parser = platform::text_values(), .help = "Filename prefix; defaults to the project directory name"},
              {.id = "output", .form = ArgumentForm::Option, .long_flag = "output", .value_name = "DIRECTORY",
               .parser = platform::path_values(),
               .help = "Dedicated output directory; defaults to PROJECT/exports/quorvane"},
          }};
}

// The order of the list is the order on the command line: project, artifact, output.
platform::Command table_subcommand() {
  return {.name = "table",
          .about = "Export a project-relative .tarvixt table or JSON input mapping to CSV/TSV",
          .arguments = {
              export_project_argument(),
              {.id = "artifact", .value_name = "ARTIFACT", .parser = platform::text_values(), .required = true},
              output_file_argument(),
          }};
}

platform::Command profiles_subcommand() {
  return {.name = "profiles",
          .about = "Export mapped gene or position profiles as a wide TSV",
          .arguments = {
              export_project_argument(),
              output_file_argument(),
              branch_argument(),
              flag_argument("positions", "positions", "Keep individual mapped positions instead of gene averages"),
              flag_argument("quorvane", "quorvane", "Use Quorvane Final_Dataset headers and gene indexes"),
          }};
}

platform::Command quorvane_scores_subcommand() {
  return {.name = "quorvane-scores",
          .about = "Export Quorvane S-score CSV with two header rows and row/column indexes",
          .arguments = {export_project_argument(), output_file_argument(), branch_argument()}};
}

// Picks the subcommand by name and fills the matching alternative of the command. The ids read
// here are those set in the definitions above, so renaming one means changing both places. The
// first required argument found missing ends the conversion with its error.
std::expected<BigExportCommand, CliConversionError> export_command_from_matches(platform::ArgMatches& matches) {
  auto chosen = matches.take_subcommand();
  // The definition already demands a subcommand; matches without one still get an error here
  // rather than an empty dereference.
  if (!chosen) return std::unexpected(missing_subcommand());
  auto& [name, m] = *chosen;
  if (name == "quorvane") {
    BigExportCommand::Quorvane quorvane;
    quorvane.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
    // Prefix and output are read without an error for absence: unset is a valid answer that the
    // export body later replaces with the project's own defaults.
    quorvane.prefix = take_text_argument(m, "prefix");
    quorvane.output = take_path_argument(m, "output");
    return BigExportCommand{std::move(quorvane)};
  }
  if (name == "table") {
    BigExportCommand::Table table;
    table.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
    table.artifact = TARVIX_TRY(required_argument<take_text_argument>(m, "artifact"));
    table.output = TARVIX_TRY(required_argument<take_path_argument>(m, "output"));
    return BigExportCommand{std::move(table)};
  }
  if (name == "profiles") {
    BigExportCommand::Profiles profiles;
    profiles.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
    profiles.output = TARVIX_TRY(required_argument<take_path_argument>(m, "output"));
    profiles.branch = TARVIX_TRY(required_argument<take_branch_argument>(m, "branch"));
    profiles.positions = TARVIX_TRY(required_argument<take_bool_argument>(m, "positions"));
    profiles.quorvane = TARVIX_TRY(required_argument<take_bool_argument>(m, "quorvane"));
    return BigExportCommand{std::move(profiles)};
  }
  if (name == "quorvane-scores") {
    BigExportCommand::QuorvaneScores scores;
    scores.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
    scores.output = TARVIX_TRY(required_argument<take_path_argument>(m, "output"));
    scores.branch = TARVIX_TRY(required_argument<take_branch_argument>(m, "branch"));
    return BigExportCommand{std::move(scores)};
  }
  // A subcommand added to the definition ends up here until it has a branch above; it also needs
  // its own call operator in ExportBodies.
  return std::unexpected(unrecognized_subcommand(name));
}

// Gives whether the paths reached standard output.
bool print_exported_paths(const std::vector<fs::path>& paths, bool jsonl) {
  // The lines are joined first so that the list goes out in a single write, and one result covers
  // all paths.
  if (!jsonl) {
    std::string lines;
    for (const fs::path& path : paths) lines += platform::printed_path(path.native()) + "\n";
    return write_standard_output(lines);
  }
  // Two paths /a/x.csv and /a/y.csv give {"exported":["/a/x.csv","/a/y.csv"]} on one line.
  platform::JsonWriter writer;
  writer.begin_object();
  writer.key("exported");
  writer.begin_array();
  // JSON text must be UTF-8, and escapes control characters itself: a path that is not UTF-8 is given as
  // lossy text, as records hold it (the files are written by now).
  for (const fs::path& path : paths) writer.string(platform::display_path(path));
  writer.end_array();
  writer.end_object();
  return write_standard_output(writer.take_document() + "\n");
}

// A warning line on standard error in human format; in jsonl format one diagnostic object on
// standard output, beside the export's own JSON line. Gives whether it was written.
bool write_export_warning(const std::string& warning, bool jsonl) {
  // The newline is added here, so callers pass the warning without one.
  if (!jsonl) return write_standard_error(warning + "\n");
  platform::JsonWriter writer;
  const core::Diagnostic diagnostic = core::new_warning_diagnostic(core::DiagnosticCode::RUNTIME_RECOVERY, warning);
  // Without a path the diagnostic always writes; should it not, the warning still reaches the user.
  if (!core::write_diagnostic(writer, diagnostic)) return write_standard_error(warning + "\n");
  return write_standard_output(writer.take_document() + "\n");
}

// The visitor that runs the chosen export, with one call operator for each alternative of the
// command; std::visit does not compile if one is lacking. It refers to the resolved project
// without owning it, so it must not outlive the caller's local.
struct ExportBodies {
  const project::ResolvedProject& project;
  bool force;
  bool jsonl;

  Result<void> operator()(const BigExportCommand::Quorvane& quorvane) const {
    // Settled before anything is exported, so a project without a usable name fails with no file
    // written. For a root of /data/run7 and no --prefix, the prefix is run7.
    const std::optional<std::string> prefix = default_export_prefix(quorvane.prefix, project.root.path());
    if (!prefix) return std::unexpected(missing_export_prefix_error());
    const fs::path output =
        quorvane.output ? *quorvane.output : project.root.path() / project::default_quorvane_bundle_folder();
    // The write's result is dropped: a warning that cannot be shown does not stop the export.
    const auto warn = [this](const std::string& warning) { write_export_warning(warning, jsonl); };
    // The failure branch below takes the destination folder from the first path, so it relies on a
    // successful export naming at least one.
    const std::vector<fs::path> paths =
        TARVIX_TRY(project::export_legacy_bundle(project.root, output, *prefix, force, warn));
    // The export is published whatever becomes of its report.
    if (!print_exported_paths(paths, jsonl))
      return std::unexpected(project::said_with_publication(CoreError::io("standard output", last_os_error()),
                                                            paths.front().parent_path(),
                                                            project::AtDestination::new_export));
    return {};
  }
  Result<void> operator()(const BigExportCommand::Table& table) const {
    return project::export_table(project, table.artifact, table.output, force);
  }
  // The two flags are neighbouring bools, positions before quorvane; swapping them would still
  // compile and silently export the wrong layout.
  Result<void> operator()(const BigExportCommand::Profiles& profiles) const {
    return project::export_profiles(project.root, profiles.branch, profiles.positions, profiles.quorvane,
                                    profiles.output, force);
  }
  Result<void> operator()(const BigExportCommand::QuorvaneScores& scores) const {
    return project::export_legacy_scores(project.root, scores.branch, scores.output, force);
  }
};

}  // namespace

// The names of these subcommands are the strings that export_command_from_matches compares, so the
// two must agree.
platform::Command export_command() {
  return {.name = "export",
          .about = "Generate disposable CSV/TSV exports from current project records",
          .subcommand_required = true,
          .help_when_empty = true,
          .subcommands = {quorvane_subcommand(), table_subcommand(), profiles_subcommand(),
                          quorvane_scores_subcommand()}};
}

BigConversion export_from(platform::ArgMatches& matches) {
  auto command = export_command_from_matches(matches);
  if (!command) return std::unexpected(command.error());
  return Export{*std::move(command)};
}

// The order matters: the project is resolved first, then leftovers of earlier exports are settled,
// and only then does the new export write. An error in either of the first two steps returns
// before the export begins.
Result<void> run_big_export(const BigExportCommand& command, bool force, bool jsonl) {
  // Every alternative must have a project member for this generic visitor to compile. The explicit
  // return type yields a reference into the command instead of a copy of the path.
  const fs::path& project_path =
      std::visit([](const auto& subcommand) -> const fs::path& { return subcommand.project; }, command.value);
  const project::ResolvedProject project = TARVIX_TRY(resolve_project_directory(project_path, jsonl));
  TARVIX_TRY(settle_and_say_export_leftovers(project.root, jsonl));
  return std::visit(ExportBodies{project, force, jsonl}, command.value);
}

// The settling's result is held back until its warnings have been said, so a settling that fails
// partway still reports what it had done by then.
Result<void> settle_and_say_export_leftovers(const platform::OpenFolder& root, bool jsonl) {
  project::LeftoverReport leftovers;
  const Result<void> settled = project::settle_export_leftovers_if_idle(root, leftovers);
  bool written = true;
  // The write stands left of the && so that it runs for each warning even after one has failed.
  // With three warnings and the second lost, the third is still tried, written ends false and
  // nothing is forgotten.
  for (const std::string& warning : leftovers.warnings) written = write_export_warning(warning, jsonl) && written;
  // A move or restore whose warning was lost stays recorded, for the next command to say.
  if (written) project::forget_said_export_leftovers(root, leftovers);
  return settled;
}

// A given prefix is returned as it stands, without the UTF-8 test that the folder name must pass.
// A caller that gets none reports missing_export_prefix_error, as the quorvane body does.
std::optional<std::string> default_export_prefix(const std::optional<std::string>& prefix, const fs::path& project) {
  if (prefix) return prefix;
  const auto name = platform::file_name(project.native());
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

CoreError missing_export_prefix_error() {
  return CoreError::invalid_configuration("provide --prefix for this project path");
}

}  // namespace tarvix::cli::big
