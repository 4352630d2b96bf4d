// `big import-gene-maps` and `big import-clusters`: the arguments that name plate-information tables
// (explicit source-plate/table pairs or a folder to detect them in) and the gene-to-cluster table.
#include <utility>
#include <vector>

#include "cli/big/big_subcommands.hpp"

namespace tarvix::cli::big {

using platform::ArgumentForm;

namespace {

constexpr const char* kInitializedProjectHelp = "Initialized Tarvix Big project directory";

}  // namespace

// The two ways of naming tables exclude each other: source_plate and input each conflict with
// input_directory and are required only when it is absent, so parsed arguments hold either pairs
// or a folder. Whether the two lists are equally long is not checked here but in
// run_explicit_pairs.
platform::Command import_gene_maps_command() {
  platform::Argument yes = flag_argument("yes", "yes", "Skip confirmation; replacement still requires --force");
  yes.short_flag = 'y';
  // Explicit pairs are imported without a question, so there is a confirmation to skip only when a
  // folder is given.
  yes.requires_present = {"input_directory"};
  platform::Argument preview = flag_argument("preview", "preview", "Show detected associations without importing");
  // Associations are detected only in a folder; with explicit pairs there would be nothing to
  // show.
  preview.requires_present = {"input_directory"};
  // Both flags are moved into this list at its end, so their short flag and requirements have to
  // be set before this point.
  return {.name = "import-gene-maps",
          .about = "Convert an existing plate-information table into inputs/gene-map.json",
          .arguments = {
              project_argument(kInitializedProjectHelp),
              {.id = "source_plate", .form = ArgumentForm::Option, .long_flag = "source-plate", .value_name = "SOURCE",
               .parser = platform::text_values(), .repeatable = true,
               .help = "Canonical source plate; repeat with --input for each map (paired in occurrence order)",
               .conflicts_with = {"input_directory"}, .required_unless_present = {"input_directory"}},
              {.id = "input", .form = ArgumentForm::Option, .long_flag = "input", .value_name = "PLATE_INFORMATION.tsv",
               .parser = platform::path_values(), .repeatable = true,
               .help = "CSV/TSV/TXT map; repeat once per --source-plate. The complete batch is validated before writing",
               .conflicts_with = {"input_directory"}, .required_unless_present = {"input_directory"}},
              {.id = "input_directory", .form = ArgumentForm::Option, .long_flag = "input-directory",
               .value_name = "INPUT_DIRECTORY", .parser = platform::path_values(),
               .help = "Detect mapping files in a folder, non-recursively, and confirm the associations"},
              std::move(preview),
              std::move(yes),
          }};
}

// The names looked up here must match the ids declared in import_gene_maps_command. Absent lists
// become empty vectors, while an absent folder stays an empty optional, which is what
// run_import_gene_maps later chooses the way by. For example, `--source-plate P1 --input a.tsv`
// gives the lists {P1} and {a.tsv} and no folder.
BigConversion import_gene_maps_from(platform::ArgMatches& m) {
  ImportGeneMaps import;
  import.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  import.source_plate = take_text_list_argument(m, "source_plate").value_or(std::vector<std::string>{});
  import.input = take_input_argument(m, "input").value_or(std::vector<Path>{});
  import.input_directory = take_path_argument(m, "input_directory");
  import.preview = TARVIX_TRY(required_argument<take_bool_argument>(m, "preview"));
  import.yes = TARVIX_TRY(required_argument<take_bool_argument>(m, "yes"));
  return import;
}

// Unlike the --input of import-gene-maps, the table here has no long flag, is not repeatable and
// is always required, so one run takes one table.
platform::Command import_clusters_command() {
  return {.name = "import-clusters",
          .about = "Validate and import gene-to-cluster assignments into inputs/clusters.json",
          .arguments = {
              project_argument(kInitializedProjectHelp),
              {.id = "input", .value_name = "CLUSTERS", .parser = platform::path_values(), .required = true,
               .help = "CSV or TSV with gene and cluster columns"},
          }};
}

// Both values are required by the command, so neither gets a fallback here; a failed lookup ends
// the conversion.
BigConversion import_clusters_from(platform::ArgMatches& m) {
  ImportClusters import;
  import.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  import.input = TARVIX_TRY(required_argument<take_path_argument>(m, "input"));
  return import;
}

}  // namespace tarvix::cli::big
