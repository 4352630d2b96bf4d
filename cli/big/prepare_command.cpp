// `big prepare`: a plate manifest, or directories to discover plate files in with their extensions,
// recursion and a file-name grammar. The parser makes the choice between manifest and directories
// mandatory and exclusive; the prepare stage checks the rest of the request.
#include "cli/big/big_subcommands.hpp"

namespace tarvix::cli::big {

using platform::ArgumentForm;

// Defines the arguments of prepare and converts the matches into one Prepare request. The id
// strings tie the two functions together and have to change in both. A regex excludes a manifest,
// and a preset excludes both, but recursive and extension declare no conflict: `--manifest
// plates.csv --recursive` passes these rules and goes on as a request.
platform::Command prepare_command() {
  return {.name = "prepare",
          .about = "Validate a manifest or discover plate files",
          .arguments = {
              project_argument("Initialized Tarvix Big project directory"),
              {.id = "manifest", .form = ArgumentForm::Option, .long_flag = "manifest", .value_name = "FILE",
               .parser = platform::path_values(), .help = "CSV/TSV plate manifest to validate and canonicalize",
               .conflicts_with = {"input"}, .required_unless_present = {"input"}},
              {.id = "input", .form = ArgumentForm::Option, .long_flag = "input", .value_name = "DIRECTORY",
               .parser = platform::path_values(), .repeatable = true,
               .help = "Directory to discover; repeat for multiple roots", .required_unless_present = {"manifest"}},
              flag_argument("recursive", "recursive", "Discover files below input directories recursively"),
              {.id = "extension", .form = ArgumentForm::Option, .long_flag = "extension", .value_name = "EXT",
               .parser = platform::text_values(), .repeatable = true,
               .help = "Accepted extension; repeatable; defaults to roro, tsv, txt"},
              {.id = "filename_regex", .form = ArgumentForm::Option, .long_flag = "filename-regex",
               .value_name = "REGEX", .parser = platform::text_values(),
               .help = "Whole-stem regex with required named captures", .conflicts_with = {"manifest"}},
              {.id = "filename_preset", .form = ArgumentForm::Option, .long_flag = "filename-preset",
               .value_name = "FILENAME_PRESET", .parser = filename_preset_values(),
               .help = "Built-in whole-filename grammar; unmatched candidates are reported and rejected",
               .conflicts_with = {"filename_regex", "manifest"}},
          }};
}

// Checks no combination of arguments itself and relies on the rules declared in prepare_command.
// Manifest, regex and preset stay optional, so later code can tell that they were not typed.
BigConversion prepare_from(platform::ArgMatches& m) {
  PrepareArgs args;
  args.project = TARVIX_TRY(required_argument<take_path_argument>(m, "project"));
  args.manifest = take_path_argument(m, "manifest");
  // Without --input the list is empty, which is the normal state of a request made by manifest.
  args.input = take_input_argument(m, "input").value_or(std::vector<Path>{});
  args.recursive = TARVIX_TRY(required_argument<take_bool_argument>(m, "recursive"));
  // An empty list stands for no typed extension. The roro, tsv and txt named in the help are not
  // filled in here, so whoever reads the request has to treat empty as the default.
  args.extension = take_text_list_argument(m, "extension").value_or(std::vector<std::string>{});
  args.filename_regex = take_text_argument(m, "filename_regex");
  args.filename_preset = take_typed_argument<FilenamePreset>(m, "filename_preset");
  return Prepare{std::move(args)};
}

}  // namespace tarvix::cli::big
