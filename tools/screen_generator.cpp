/*
 * Builds a synthetic plate screen from a seed and writes it out as plate files, gene maps, a
 * manifest, a cluster table and a run configuration. write_screen checks the shape, draws the
 * effects of conditions and batches, and then goes source plate by source plate, multiplying these
 * effects with strain growth, edge growth and noise into colony sizes. The random values come from
 * one generator in a fixed order, with a second one for the gene maps. The same seed and shape
 * therefore give the same plates, and an added, removed or moved draw changes the output that
 * follows it.
 */
#include "tools/screen_generator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <iterator>
#include <string_view>
#include <system_error>
#include <tuple>

#include "platform/chacha.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace tarvix::tools {
namespace {

// Applies to the total and also to each single count, which bounds the products check_screen_shape
// forms.
constexpr std::uint64_t kMaximumPlates = 10'000'000;

// The identity of one plate by the indices of its condition, source plate, batch and replicate.
struct PlateIndex {
  std::uint64_t condition = 0;
  std::uint64_t source = 0;
  std::uint64_t batch = 0;
  std::uint64_t replicate = 0;

  // Compares the members in the order they are declared, so condition comes first and replicate
  // last. The manifest is sorted by this, and reordering the members would reorder its rows.
  friend auto operator<=>(const PlateIndex&, const PlateIndex&) = default;
};

// Keeps the zero-based index for sorting beside the record with its one-based names. The file name
// is held separately because the manifest lists paths relative to its own folder, while the record
// has the full path.
struct WrittenPlate {
  PlateIndex index;
  core::ManifestRecord record;
  std::string file_name;
};

// Keeps the upper 53 bits, as many as a double holds exactly, and scales them by 2^-53. The result
// is at least 0 and below 1: a draw of 2^63 becomes 2^52 x 2^-53 = 0.5.
double unit_interval(platform::ChaCha20& generator) {
  return static_cast<double>(generator.next_u64() >> 11) * 0x1.0p-53;
}

// Between `low` and `high`, more often near the middle (the mean of `draws` uniform values).
double centred(platform::ChaCha20& generator, double low, double high, int draws) {
  // Needs at least one draw, as the sum is divided by their number; a single draw gives an even
  // spread. With 0.75, 1.25 and two draws adding up to 1.0, the result is 0.75 + 0.5 x 0.5 = 1.0.
  double sum = 0.0;
  for (int i = 0; i < draws; ++i) sum += unit_interval(generator);
  return low + (high - low) * (sum / draws);
}

std::string numbered(std::string_view prefix, std::uint64_t number, std::uint64_t count, std::size_t min_width) {
  // Pads to the digits of the count, so that names sort as text in the order of their numbers: 7
  // of 120 becomes SP007, and 7 of 9 with a minimum width of 2 becomes SP07.
  const std::size_t width = std::max(min_width, std::to_string(count).size());
  return fmt::format("{}{:0{}}", prefix, number, width);
}

std::string condition_name(std::uint64_t condition, std::uint64_t conditions) {
  // The control takes no number, so three conditions are named control, drug01 and drug02. The
  // subtraction is reached only for a condition above 0, when there are at least two.
  return condition == 0 ? "control" : numbered("drug", condition, conditions - 1, 2);
}

// Typical colony area in pixels: the denser the plate, the smaller the colony.
double typical_colony_size(core::PlateDimensions dimensions) {
  if (dimensions.rows == 8) return 3000.0;
  if (dimensions.rows == 16) return 1200.0;
  // Stands for the 32-row plate, the one size left that check_screen_shape accepts.
  return 400.0;
}

// What a source plate carries at each position: the strain's own growth, and empty positions.
struct SourcePlate {
  // Both vectors have one entry per position, row after row from zero, the same numbering
  // plate_text and plate_information_text use.
  std::vector<double> strain_growth;
  std::vector<bool> empty;
};

SourcePlate draw_source_plate(platform::ChaCha20& generator, std::uint32_t positions) {
  SourcePlate source;
  source.strain_growth.reserve(positions);
  for (std::uint32_t i = 0; i < positions; ++i) source.strain_growth.push_back(centred(generator, 0.75, 1.25, 2));
  source.empty.assign(positions, false);
  // One or two positions. plate_information_text counts on there being no more than two when it
  // picks the control positions.
  const std::uint64_t empty_count = 1 + generator.uniform_index(2);
  for (const std::uint64_t position : platform::sample_distinct_indices(generator, positions, empty_count))
    source.empty[position] = true;
  return source;
}

// A condition's effect on each strain: most grow as usual, a few are sensitive, fewer resistant.
std::vector<double> draw_condition_effects(platform::ChaCha20& generator, bool control, std::uint32_t positions) {
  std::vector<double> effects(positions, 1.0);
  // The control leaves without drawing, so its effects stay at 1.0 and the generator does not
  // advance.
  if (control) return effects;
  for (double& effect : effects) {
    const double draw = unit_interval(generator);
    // One draw picks the class: below 0.04 the strain is sensitive, from there to 0.06 resistant,
    // otherwise unchanged. A draw of 0.05 leads to a second one for a factor between 1.25 and 1.6.
    if (draw < 0.04) {
      effect = centred(generator, 0.15, 0.6, 1);
    } else if (draw < 0.06) {
      effect = centred(generator, 1.25, 1.6, 1);
    }
  }
  return effects;
}

// Outer colonies have fewer neighbours to compete with and grow larger; the second ring a little.
double edge_growth(core::PlateDimensions dimensions, std::uint32_t row, std::uint32_t column, double strength) {
  // Takes rows and columns counted from 1; a 0 would wrap round in the unsigned subtraction. On
  // 8x12, row 2, column 5 gives min(1, 4, 6, 7) = 1, the second ring, and a strength of 0.3 then
  // gives 1.1.
  const std::uint32_t ring = std::min({row - 1, column - 1, dimensions.rows - row, dimensions.columns - column});
  if (ring == 0) return 1.0 + strength;
  if (ring == 1) return 1.0 + strength / 3.0;
  return 1.0;
}

// Only points at the source plate and the effects; both belong to the loops of write_screen and
// must be set and outlive the call to plate_text.
struct PlateConditions {
  const SourcePlate* source = nullptr;
  const std::vector<double>* effects = nullptr;
  double scale = 1.0;  // condition growth x batch x this plate
};

std::string plate_text(const ScreenShape& shape, const PlateConditions& plate, platform::ChaCha20& generator) {
  const core::PlateDimensions dimensions = shape.dimensions;
  const double typical = typical_colony_size(dimensions) * plate.scale;
  // Drawn once per plate, so the edge effect is even within a plate but differs between
  // replicates.
  const double edge_strength = centred(generator, 0.2, 0.4, 1);
  std::string text = "row\tcolumn\tsize\tcircularity\n";
  text.reserve(std::size_t{dimensions.positions()} * 20);
  for (std::uint32_t row = 1; row <= dimensions.rows; ++row) {
    for (std::uint32_t column = 1; column <= dimensions.columns; ++column) {
      const std::size_t position = (row - 1) * std::size_t{dimensions.columns} + (column - 1);
      // Of the 1000 outcomes, 0 to 2 are failed pins and 3 to 5 unmeasured colonies, 0.3 percent
      // each. An empty source position takes precedence, so it reads 0 on every plate.
      const std::uint64_t mishap = generator.uniform_index(1000);
      fmt::format_to(std::back_inserter(text), "{}\t{}\t", row, column);
      if (plate.source->empty[position] || mishap < 3) {
        text += "0\t0.0000\n";  // nothing grew: an empty source position or a failed pin
      } else if (mishap < 6) {
        text += "NA\tNA\n";  // the colony could not be measured
      } else {
        // For example, 1200 pixels at neutral scale, strain, condition and noise become 1560 in
        // the outer ring at strength 0.3. The noise is the only draw in this expression, and
        // circularity is drawn in a statement of its own, which keeps the order of draws fixed.
        const double size = typical * plate.source->strain_growth[position] * (*plate.effects)[position] *
                            edge_growth(dimensions, row, column, edge_strength) * centred(generator, 0.85, 1.15, 3);
        // Between 8000 and 9699 and so four digits long: written after "0." it reads 0.8000 to
        // 0.9699 without padding.
        const long long circularity = 8000 + static_cast<long long>(generator.uniform_index(1700));
        // The lower bound of 1 keeps a colony that grew apart from the 0 that stands for no
        // growth.
        fmt::format_to(std::back_inserter(text), "{}\t0.{}\n", std::max(1LL, std::llround(size)), circularity);
      }
    }
  }
  return text;
}

std::string toml_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      // The cast matters where char is signed: the bytes of a multi-byte character would be
      // negative there and be taken for control characters.
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      quoted += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

// Both paths are checked before any text is made, as a TOML file has to be UTF-8. The text is a
// format string: its two open places take manifest and bundle in that order, and braces meant
// literally, as in the dimensions example, are doubled.
Result<std::string> run_config_text(const std::string& manifest, const std::string& bundle) {
  for (const std::string& path : {manifest, bundle}) {
    if (!is_valid_utf8(path))
      return std::unexpected(CoreError::invalid_configuration(
          fmt::format("run configuration path is not valid UTF-8: {}", to_lossy_utf8(path))));
  }
  // The comments make the file the reference a reader edits for a screen of their own.
  return fmt::format(
      "# The pipeline run of this screen: tarvix pipeline <this file>, from the folder the paths are\n"
      "# relative to. A name ending in .toml is read as TOML; any other as JSON with the same keys.\n"
      "# Lines starting with # are comments; remove the # before a key to set it.\n"
      "\n"
      "# The plate manifest (CSV, TSV or JSON), relative to the working folder of the run, not to this\n"
      "# file; the plate files it lists are relative to the manifest's own folder.\n"
      "manifest = {}\n"
      "# Receives the seven bundle files; an existing bundle is replaced only with tarvix --force pipeline.\n"
      "output_directory = {}\n"
      "# Worker threads of the import; left out, the import uses the shared worker pool.\n"
      "# threads = 4\n"
      "\n"
      "[import]\n"
      "# The measurement column of the plate files that is analysed.\n"
      "phenotype = \"size\"\n"
      "# strict: every plate file lists every position of its plate once; union_missing: files may leave\n"
      "# positions out; intersection: as union_missing, then a position missing on any plate is dropped\n"
      "# from all; per_plate: plates may also differ in size.\n"
      "coordinate_policy = \"strict\"\n"
      "# Cell texts read as missing values.\n"
      "# missing_tokens = [\"\", \"NA\", \"NaN\"]\n"
      "# Plate size of every file; left out, it is inferred from the largest row and column.\n"
      "# dimensions = {{ rows = 16, columns = 24 }}\n"
      "\n"
      "[normalization]\n"
      "# quorvane_compatible_v1 (the default), scientific_v1 or scientific_v2; must equal [score]'s.\n"
      "profile = \"scientific_v1\"\n"
      "\n"
      "[score]\n"
      "profile = \"scientific_v1\"\n"
      "# Replicate values a position needs to be scored; left out, the profile decides (2 under\n"
      "# scientific_v2, else 1).\n"
      "# minimum_experimental_replicates = 2\n"
      "# Scale each scoring group's scores by its interquartile range.\n"
      "# iqr_scale = true\n",
      toml_string(manifest), toml_string(bundle));
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return platform::write_file_atomically(platform::Location::outside(path), bytes);
}

// The mapping inputs draw from a generator of their own, so that adding them left every plate byte as
// it was.
constexpr std::uint64_t kMappingSeedSalt = 0x6d617070696e6773;  // "mappings"

// PAO1 has 5570 annotated loci, PA0001 to PA5570; a screen with more mapped positions carries some
// loci twice, as transposon libraries with several mutants per gene do.
constexpr std::uint64_t kLocusCount = 5570;

// Functional groups for runs of neighbouring loci, the way operons share a function.
constexpr std::array<std::string_view, 12> kClusterNames = {
    "iron acquisition",      "efflux transport",       "LPS biosynthesis",   "type III secretion",
    "quorum sensing",        "flagellar assembly",     "ribosomal proteins", "amino acid biosynthesis",
    "cell division",         "pyocin production",      "phenazine synthesis", "nitrogen metabolism"};

// Four digits suffice for the highest locus, 5570, so tags are six characters long: locus 7 is
// PA0007.
std::string locus_tag(std::uint64_t locus) { return fmt::format("PA{:04}", locus); }

// Six neighbouring loci share a name: 1 to 6 the first, 7 to 12 the second. After 12 x 6 = 72 loci
// the names start over, so locus 73 has the first again. Loci count from 1; a 0 would wrap round.
std::string cluster_of_locus(std::uint64_t locus) {
  return std::string(kClusterNames[((locus - 1) / 6) % kClusterNames.size()]);
}

// What sits at each position of one source plate, row after row: "empty" where nothing was pinned,
// "control" at two or three wild-type positions, a locus tag elsewhere. `next_locus` counts on
// across source plates; every locus used is added to `loci`.
std::string plate_information_text(const SourcePlate& source, core::PlateDimensions dimensions,
                                   platform::ChaCha20& generator, std::uint64_t& next_locus,
                                   std::set<std::uint64_t>& loci) {
  const std::uint32_t positions = dimensions.positions();
  std::vector<bool> control(positions, false);
  const std::uint64_t controls = 2 + generator.uniform_index(2);
  std::uint64_t placed = 0;
  // Draws two candidates more than needed, because up to two may fall on empty positions: for
  // three controls five are drawn, and at least three remain. The minimum keeps the request within
  // the plate.
  for (const std::uint64_t position : platform::sample_distinct_indices(generator, positions, std::min<std::uint64_t>(positions, controls + 2))) {
    if (placed == controls || source.empty[position]) continue;
    control[position] = true;
    ++placed;
  }
  std::string text = "row,column,strain\n";
  for (std::uint32_t row = 1; row <= dimensions.rows; ++row) {
    for (std::uint32_t column = 1; column <= dimensions.columns; ++column) {
      const std::size_t position = (row - 1) * std::size_t{dimensions.columns} + (column - 1);
      std::string strain;
      if (source.empty[position]) {
        strain = "empty";
      } else if (control[position]) {
        strain = "control";
      } else {
        // Only positions that carry a strain advance the counter. It gives loci 1 to 5570 and then
        // starts again at 1, so a large screen repeats loci.
        const std::uint64_t locus = next_locus++ % kLocusCount + 1;
        loci.insert(locus);
        strain = locus_tag(locus);
      }
      fmt::format_to(std::back_inserter(text), "{},{},{}\n", row, column, strain);
    }
  }
  return text;
}

// The set is ordered and free of duplicates, so the rows ascend by locus and a locus used on
// several source plates is listed once.
std::string cluster_table_text(const std::set<std::uint64_t>& loci) {
  std::string text = "gene,cluster\n";
  for (const std::uint64_t locus : loci) text += locus_tag(locus) + "," + cluster_of_locus(locus) + "\n";
  return text;
}

// Fields are written without quoting, since the generated names contain neither separator. A CSV
// row reads plates/control__SP01__B1__R1.tsv,control,SP01,B1,R1.
std::string manifest_text(const std::vector<WrittenPlate>& plates, ManifestSyntax syntax) {
  const char separator = syntax == ManifestSyntax::csv ? ',' : '\t';
  std::string text = fmt::format("path{0}condition{0}source_plate{0}batch{0}replicate\n", separator);
  for (const WrittenPlate& plate : plates) {
    const core::ManifestRecord& record = plate.record;
    text += fmt::format("plates/{1}{0}{2}{0}{3}{0}{4}{0}{5}\n", separator, plate.file_name, record.condition,
                        record.source_plate, record.batch, record.replicate);
  }
  return text;
}

}  // namespace

// Reports the first problem in a fixed order: plate size, then a zero count, then too many plates.
// With a plate count given, source_plates is not asked to be above zero, because the number of
// source plates is then derived.
Result<void> check_screen_shape(const ScreenShape& shape) {
  const bool sized = (shape.dimensions == core::PlateDimensions{8, 12}) ||
                     (shape.dimensions == core::PlateDimensions{16, 24}) ||
                     (shape.dimensions == core::PlateDimensions{32, 48});
  if (!sized)
    return std::unexpected(CoreError::invalid_configuration(
        fmt::format("unsupported plate size {}x{}", shape.dimensions.rows, shape.dimensions.columns)));
  if (shape.conditions == 0 || shape.batches == 0 || shape.replicates == 0 ||
      (shape.plate_count ? *shape.plate_count == 0 : shape.source_plates == 0))
    return std::unexpected(CoreError::invalid_configuration(
        "a screen needs at least one plate, condition, source plate, batch and replicate"));
  // Each count within the limit first, so the product below cannot overflow.
  const std::uint64_t largest = std::max({shape.conditions, shape.source_plates, shape.batches, shape.replicates,
                                          shape.plate_count.value_or(0)});
  // In 128 bits four counts at the limit multiply to 10^28 without wrapping, which 64 bits could
  // not hold. A count above the limit is refused through `largest`, whatever the product came to.
  const unsigned __int128 per_source = static_cast<unsigned __int128>(shape.conditions) * shape.batches * shape.replicates;
  const unsigned __int128 total = shape.plate_count ? *shape.plate_count : per_source * shape.source_plates;
  if (largest > kMaximumPlates || total > kMaximumPlates)
    return std::unexpected(CoreError::invalid_configuration(fmt::format("screen exceeds {} plates", kMaximumPlates)));
  return {};
}

// Returns at the first failure; files written up to then stay, as do files of an earlier screen in
// the same folder that have other names.
Result<GeneratedScreen> write_screen(const std::filesystem::path& folder, const ScreenShape& shape) {
  TARVIX_TRY(check_screen_shape(shape));
  const std::filesystem::path plate_folder = folder / "plates";
  const std::filesystem::path map_folder = folder / "gene-maps";
  for (const std::filesystem::path& created : {plate_folder, map_folder}) {
    std::error_code error;
    // Creates the screen folder along the way and accepts folders that exist, so a screen can be
    // written again in place.
    std::filesystem::create_directories(created, error);
    if (error) return std::unexpected(CoreError::io(created.string(), error));
  }

  const std::uint64_t per_source = shape.conditions * shape.batches * shape.replicates;
  const std::uint64_t total = shape.plate_count ? *shape.plate_count : per_source * shape.source_plates;
  // Rounds up, so that a partly used source plate counts: ten plates at four per source plate give
  // (10 + 3) / 4 = 3.
  const std::uint64_t sources = (total + per_source - 1) / per_source;
  const std::uint32_t positions = shape.dimensions.positions();

  auto generator = platform::ChaCha20::from_seed(shape.seed);
  // Index 0 is the control with normal growth; the others grow at 0.75 to 1.0 of it.
  std::vector<double> condition_growth{1.0};
  for (std::uint64_t c = 1; c < shape.conditions; ++c) condition_growth.push_back(centred(generator, 0.75, 1.0, 1));
  std::vector<double> batch_scale;
  // One factor per batch number, shared by every condition and source plate that uses that number.
  for (std::uint64_t b = 0; b < shape.batches; ++b) batch_scale.push_back(centred(generator, 0.92, 1.08, 1));

  auto mapping_generator = platform::ChaCha20::from_seed(shape.seed ^ kMappingSeedSalt);
  // Counter and set live outside the loop, so loci continue from one source plate to the next and
  // the cluster table covers them all.
  std::uint64_t next_locus = 0;
  std::set<std::uint64_t> loci;

  GeneratedScreen screen;
  std::vector<WrittenPlate> plates;
  // The limit on plates.size() is repeated in each loop, so the last source plate stops in the
  // middle once the total is reached, and no map or effects are drawn beyond it.
  for (std::uint64_t s = 0; s < sources && plates.size() < total; ++s) {
    const SourcePlate source = draw_source_plate(generator, positions);
    const std::filesystem::path map = map_folder / (numbered("SP", s + 1, sources, 2) + ".csv");
    TARVIX_TRY(write_file(map, plate_information_text(source, shape.dimensions, mapping_generator, next_locus, loci)));
    screen.plate_information_tables.push_back(map);
    for (std::uint64_t c = 0; c < shape.conditions && plates.size() < total; ++c) {
      // Drawn once per source plate and condition, so batches and replicates share the same
      // sensitive and resistant strains.
      const std::vector<double> effects = draw_condition_effects(generator, c == 0, positions);
      for (std::uint64_t b = 0; b < shape.batches && plates.size() < total; ++b) {
        for (std::uint64_t r = 0; r < shape.replicates && plates.size() < total; ++r) {
          WrittenPlate plate{{c, s, b, r}, {}, {}};
          core::ManifestRecord& record = plate.record;
          record.condition = condition_name(c, shape.conditions);
          record.source_plate = numbered("SP", s + 1, sources, 2);
          record.batch = numbered("B", b + 1, shape.batches, 1);
          record.replicate = numbered("R", r + 1, shape.replicates, 1);
          plate.file_name = fmt::format("{}__{}__{}__{}.tsv", record.condition, record.source_plate, record.batch,
                                        record.replicate);
          record.path = plate_folder / plate.file_name;
          // The plate's own factor is drawn here, before plate_text takes further values from the
          // same generator.
          const PlateConditions conditions{&source, &effects,
                                           condition_growth[c] * batch_scale[b] * centred(generator, 0.85, 1.15, 1)};
          const std::string text = plate_text(shape, conditions, generator);
          TARVIX_TRY(write_file(record.path, text));
          // Counts the bytes of the plate files only, not those of the tables, manifest or
          // configuration.
          screen.plate_bytes += text.size();
          plates.push_back(std::move(plate));
        }
      }
    }
  }

  // Plates are made source plate by source plate, while the manifest goes by condition first:
  // control on SP01, control on SP02, then drug01 on SP01.
  std::ranges::sort(plates, {}, &WrittenPlate::index);
  screen.manifest = folder / (shape.manifest_syntax == ManifestSyntax::csv ? "manifest.csv" : "manifest.tsv");
  TARVIX_TRY(write_file(screen.manifest, manifest_text(plates, shape.manifest_syntax)));

  screen.cluster_table = folder / "clusters.csv";
  // Written after the loop, when the loci of the last source plate have been added.
  TARVIX_TRY(write_file(screen.cluster_table, cluster_table_text(loci)));

  screen.run_config = folder / "run.toml";
  const std::string bundle = shape.bundle_directory.empty() ? (folder / "bundle").string() : shape.bundle_directory;
  // The manifest path is stored as the caller's folder gives it, so a relative folder leads to a
  // relative path in run.toml.
  TARVIX_TRY(write_file(screen.run_config, TARVIX_TRY(run_config_text(screen.manifest.string(), bundle))));

  screen.records.reserve(plates.size());
  // Moves the records out, so this has to follow manifest_text, which still reads them. The result
  // keeps the order of the manifest.
  for (WrittenPlate& plate : plates) screen.records.push_back(std::move(plate.record));
  return screen;
}

}  // namespace tarvix::tools
