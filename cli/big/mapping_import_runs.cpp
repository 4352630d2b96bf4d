/*
 * Carries out the two mapping imports by turning parsed arguments into project requests. A
 * gene-map import with a folder goes through discovery, display, an optional prompt and then a
 * mutating operation on the same resolved project, while explicit pairs and cluster tables go
 * straight to run_project_operation. In the folder way the revision of the snapshot used for
 * detection is handed to the operation, so what is imported matches what was shown. The jsonl flag
 * changes both the form of the output and whether a prompt is possible at all.
 */
#include "cli/big/mapping_import_runs.hpp"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "cli/big/big_runner.hpp"
#include "cli/big/console.hpp"
#include "cli/big/outcome_report.hpp"
#include "platform/core_error.hpp"
#include "platform/json_writer.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "project/read_model/project_snapshot.hpp"
#include "project/stages/gene_map_discovery.hpp"
#include "project/stages/mapping_imports.hpp"
#include "project/stages/project_dispatcher.hpp"

namespace tarvix::cli::big {

namespace {

using project::GeneMapSelection;

// One pair is the single-table import, any other number the import of the whole selection.
project::ProjectCommandRequest gene_map_import_request(std::vector<GeneMapSelection> selections) {
  if (selections.size() == 1) return project::request::ImportGeneMap{std::move(selections.front())};
  return project::request::ImportGeneMaps{std::move(selections)};
}

Result<void> run_explicit_pairs(const ImportGeneMaps& import, bool force, bool jsonl) {
  // This has to come before the pairing, which stops at the shorter list: with three plates and
  // two inputs the third plate would otherwise be dropped without a word.
  if (import.source_plate.size() != import.input.size()) {
    return std::unexpected(CoreError::invalid_configuration("provide exactly one --source-plate for each --input"));
  }
  return run_project_operation(
      import.project, gene_map_import_request(pair_source_plates_with_inputs(import.source_plate, import.input, force)),
      new_cli_operation_options(force, jsonl), jsonl);
}

// Builds the whole document in memory. A path the writer refuses ends the function with that
// error, so show_discovery prints either the complete document or nothing.
Result<std::string> discovery_json(const project::DiscoveredGeneMapFiles& discovered) {
  platform::JsonWriter writer;
  writer.begin_object();
  writer.key("mappings");
  writer.begin_array();
  for (const GeneMapSelection& mapping : discovered.mappings) {
    writer.begin_object();
    writer.key("source_plate");
    writer.string(mapping.source_plate);
    writer.key("input");
    TARVIX_TRY(writer.path(mapping.input.native()));
    writer.key("replace_existing");
    writer.boolean(mapping.replace_existing);
    writer.end_object();
  }
  writer.end_array();
  writer.key("unmatched");
  writer.begin_array();
  for (const Path& path : discovered.unmatched) TARVIX_TRY(writer.path(path.native()));
  writer.end_array();
  writer.end_object();
  return writer.take_document();
}

// The text form warns once about replacement when force is set; the JSON form has no such line
// because each mapping carries its own replace_existing value.
Result<void> show_discovery(const project::DiscoveredGeneMapFiles& discovered, bool force, bool jsonl) {
  if (jsonl) {
    write_standard_output(TARVIX_TRY(discovery_json(discovered)) + "\n");
    return {};
  }
  std::string text = "Detected mappings:\n";
  for (const GeneMapSelection& mapping : discovered.mappings) {
    text += "  " + platform::printed_path(mapping.input.native()) + " -> plate " + mapping.source_plate + "\n";
  }
  if (!discovered.unmatched.empty()) {
    text += "Unmatched files (not imported):\n";
    for (const Path& path : discovered.unmatched) text += "  " + platform::printed_path(path.native()) + "\n";
  }
  if (force) text += "Existing mappings for these plates will be replaced; scores may need updating.\n";
  write_standard_output(text);
  return {};
}

// Shows what was detected before any decision is taken, so the user sees the unmatched files even
// when the run then fails for want of mappings or of a confirmation.
Result<void> run_folder_review(const ImportGeneMaps& import, const Path& directory, bool force, bool jsonl) {
  const auto resolved = TARVIX_TRY(resolve_project_directory(import.project, jsonl));
  const auto snapshot = TARVIX_TRY(project::build_project_snapshot_with_recovery_note(resolved));
  auto discovered = TARVIX_TRY(project::discover_gene_map_files(resolved, snapshot, directory, force));
  TARVIX_TRY(show_discovery(discovered, force, jsonl));
  // Leaving before the check for an empty result makes a preview succeed even when no file
  // matched.
  if (import.preview) return {};
  // The hint about preparing plates is added only when the project has no source plates at all,
  // since then no file could have matched.
  if (discovered.mappings.empty()) {
    return std::unexpected(CoreError::invalid_configuration(
        "no mapping files match this project's source plates" +
        (snapshot.input_summary.source_plates.empty() ? project::prepare_plates_first_note(resolved.root)
                                                      : std::string())));
  }
  // With --yes the prompt is never reached, so no terminal is needed. A declined prompt ends the
  // run as a success without importing, whereas a prompt that cannot be shown or read is an error.
  if (!import.yes && !TARVIX_TRY(confirm_mapping_import(discovered.mappings.size(), jsonl))) return {};
  // Bound to the reviewed revision: a change by another process since the review is refused. The
  // detected tables import as one selection whatever their number, so only prepared source plates
  // are accepted.
  project::OperationOptions options = new_cli_operation_options(force, jsonl);
  options.expected_revision = snapshot.revision;
  // The mappings are moved away here, so anything that needs them, such as the count in the
  // prompt, has to come earlier.
  auto outcome = TARVIX_TRY(project::run_mutating_operation(
      resolved, project::request::ImportGeneMaps{std::move(discovered.mappings)}, std::move(options)));
  return report_operation_outcome(std::move(outcome), jsonl);
}

// Trimming and lowercasing come first, so " YES " is accepted, while "yep" and an empty answer are
// not.
bool accepts_confirmation(std::string_view answer) {
  const std::string lowered = platform::ascii_lowercase(trim_white_space(answer));
  return lowered == "y" || lowered == "yes";
}

}  // namespace

std::vector<GeneMapSelection> pair_source_plates_with_inputs(std::span<const std::string> source_plates,
                                                             std::span<const Path> inputs, bool replace) {
  std::vector<GeneMapSelection> selections;
  // Both bounds are tested so that neither list is read past its end. Plates {P1, P2} with inputs
  // {a.tsv, b.tsv} and replace set give (P1, a.tsv, true) and (P2, b.tsv, true).
  for (std::size_t i = 0; i < source_plates.size() && i < inputs.size(); ++i) {
    selections.push_back({source_plates[i], inputs[i], replace});
  }
  return selections;
}

Result<bool> confirm_mapping_import(std::size_t count, bool jsonl) {
  if (jsonl || isatty(STDIN_FILENO) != 1) {
    return std::unexpected(CoreError::invalid_configuration(
        "folder import requires confirmation; inspect --preview then pass --yes for non-interactive use"));
  }
  std::cout << "Import these " << count << " mappings? [y/N] ";
  // Cleared so that the message below does not report an error left by some earlier call. The
  // prompt ends without a line feed, so it is flushed explicitly before the program waits for
  // input.
  errno = 0;
  if (!std::cout.flush()) {
    return std::unexpected(CoreError::invalid_configuration(std::string("could not display confirmation: ") +
                                                            last_os_error().message()));
  }
  std::string answer;
  errno = 0;
  // End of input is not an error: with nothing typed the answer stays empty and counts as a
  // refusal, while a "y" without a line feed is still accepted. Only a read that fails for another
  // reason is reported.
  if (!std::getline(std::cin, answer) && !std::cin.eof()) {
    return std::unexpected(CoreError::invalid_configuration(std::string("could not read confirmation: ") +
                                                            last_os_error().message()));
  }
  if (accepts_confirmation(answer)) return true;
  write_standard_output("Cancelled; mappings were not changed.\n");
  return false;
}

Result<void> run_import_gene_maps(const ImportGeneMaps& import, bool force, bool jsonl) {
  if (import.input_directory) return run_folder_review(import, *import.input_directory, force, jsonl);
  return run_explicit_pairs(import, force, jsonl);
}

Result<void> run_import_clusters(const ImportClusters& import, bool force, bool jsonl) {
  // The force flag reaches this import through the operation options alone; the request's second
  // value is false whatever the flag says.
  return run_project_operation(import.project, project::request::ImportClusters{import.input, false},
                               new_cli_operation_options(force, jsonl), jsonl);
}

}  // namespace tarvix::cli::big
