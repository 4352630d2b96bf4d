// tarvix-make-screen: writes a synthetic plate screen of any size (plate files, manifest, run
// configuration) for examples, benchmarks and trials, deterministic from a seed.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/cli_parser.hpp"
#include "tools/screen_generator.hpp"

namespace {

using tarvix::platform::Argument;
using tarvix::platform::ArgumentForm;
using tarvix::platform::ArgMatches;
using tarvix::platform::count_values;
using tarvix::platform::enumeration_values;
using tarvix::platform::path_values;
using tarvix::platform::text_values;
using tarvix::tools::ManifestSyntax;
using tarvix::tools::ScreenShape;

// The enumerators stand in the same order as the texts of the size option, 8x12, 16x24 and 32x48;
// shape_from turns them into rows and columns.
enum class PlateSize : std::uint8_t { small, medium, large };

// The default lets shape_from dereference the value without asking whether the option was given.
Argument count_option(std::string id, std::string value_name, std::string fallback, std::string help) {
  // The id serves as lookup key and as long flag, so it is copied into both fields; moving it into
  // the first would leave the second without its text.
  Argument argument{.id = id, .form = ArgumentForm::Option, .long_flag = id, .value_name = std::move(value_name),
                    .parser = count_values(), .default_value = std::move(fallback), .help = std::move(help)};
  return argument;
}

// The ids given here are the keys that shape_from and main look up, and the parser of each option
// fixes the type they must ask for: std::uint64_t for counts, a path for the output folder, a
// string for the bundle. Renaming an id or changing a parser means changing the matching take call
// as well.
tarvix::platform::Command make_screen_command() {
  tarvix::platform::Command command{.name = "tarvix-make-screen",
                                    .about = "Write a synthetic plate screen: plate files, manifest, run configuration",
                                    .help_when_empty = true};
  command.arguments = {
      {.id = "output", .form = ArgumentForm::Option, .long_flag = "output", .value_name = "DIR",
       .parser = path_values(), .required = true, .help = "Folder that receives the screen"},
      count_option("conditions", "N", "3", "Conditions, the first being the control"),
      count_option("source-plates", "N", "2", "Source plates, each pinned under every condition"),
      count_option("batches", "N", "2", "Batches per condition and source plate"),
      count_option("replicates", "N", "3", "Replicates per batch"),
      {.id = "plates", .form = ArgumentForm::Option, .long_flag = "plates", .value_name = "N",
       .parser = count_values(), .help = "Total number of plates; source plates are added as needed",
       .conflicts_with = {"source-plates"}},
      {.id = "size", .form = ArgumentForm::Option, .long_flag = "size", .value_name = "ROWSxCOLUMNS",
       .parser = enumeration_values<PlateSize>({"8x12", "16x24", "32x48"}), .default_value = "16x24",
       .help = "Plate size"},
      count_option("seed", "N", "2024", "Seed of the generator"),
      {.id = "manifest-format", .form = ArgumentForm::Option, .long_flag = "manifest-format", .value_name = "FORMAT",
       .parser = enumeration_values<ManifestSyntax>({"csv", "tsv"}), .default_value = "csv",
       .help = "Manifest syntax"},
      {.id = "bundle", .form = ArgumentForm::Option, .long_flag = "bundle", .value_name = "DIR",
       .parser = text_values(), .help = "Bundle folder named in run.toml [default: <output>/bundle]"},
  };
  return command;
}

// Takes the values out of the matches, which is why the reference is not const. Dereferencing
// relies on the defaults declared in make_screen_command; the plates and bundle options have none
// and are handled as optional.
ScreenShape shape_from(ArgMatches& matches) {
  ScreenShape shape;
  shape.conditions = *matches.take<std::uint64_t>("conditions");
  shape.source_plates = *matches.take<std::uint64_t>("source-plates");
  shape.batches = *matches.take<std::uint64_t>("batches");
  shape.replicates = *matches.take<std::uint64_t>("replicates");
  // Left without a value, the total follows from the other counts: the defaults give 3 x 2 x 2 x 3
  // = 36 plates. With a value, source_plates no longer matters.
  shape.plate_count = matches.take<std::uint64_t>("plates");
  switch (*matches.take<PlateSize>("size")) {
    case PlateSize::small: shape.dimensions = {8, 12}; break;
    case PlateSize::medium: shape.dimensions = {16, 24}; break;
    case PlateSize::large: shape.dimensions = {32, 48}; break;
  }
  shape.seed = *matches.take<std::uint64_t>("seed");
  shape.manifest_syntax = *matches.take<ManifestSyntax>("manifest-format");
  shape.bundle_directory = matches.take<std::string>("bundle").value_or("");
  return shape;
}

}  // namespace

// Exits with the parser's own code when parsing ends the run, with 1 when the screen cannot be
// written and with 0 otherwise.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto command = make_screen_command();
  auto matches = tarvix::platform::parse_command_line(command, arguments);
  if (!matches) {
    // Parsing can also end with text meant for standard output, so the result itself decides the
    // stream.
    std::fputs(matches.error().text.c_str(), matches.error().prints_on_stdout() ? stdout : stderr);
    return matches.error().exit_code();
  }
  // The option is required, so a successful parse has a value for it.
  const auto folder = *matches->take<std::filesystem::path>("output");
  const ScreenShape shape = shape_from(*matches);
  // The limit on the number of plates is checked in here, so too large a request is reported like
  // a failed write.
  const auto screen = tarvix::tools::write_screen(folder, shape);
  if (!screen) {
    fmt::print(stderr, "error: {}\n", screen.error().message());
    return 1;
  }
  fmt::print("wrote {} plates of {}x{} to {}\nmanifest: {}\nrun configuration: {}\n", screen->records.size(),
             shape.dimensions.rows, shape.dimensions.columns, folder.string(), screen->manifest.string(),
             screen->run_config.string());
  return 0;
}
