/*
 * Builds plate tables of pseudo-random colony values and a manifest naming them. write_screen
 * loops over conditions, source plates and replicates; for each combination plate_text renders a
 * whole plate in memory and write_file stores it, then its manifest line and record are added. One
 * ChaCha20 generator runs through the whole screen, so a plate's content depends on the draws made
 * before it.
 */
#include "bench/screen_generator.hpp"

#include <fstream>
#include <string>

#include "platform/chacha.hpp"

namespace tarvix::bench {
namespace {

// A non-negative number with `decimals` digits after the point, from its value in those units.
void append_fixed(std::string& out, std::uint64_t units, int decimals) {
  std::string digits = std::to_string(units);
  // Zero padding leaves at least one digit before the point: 7000 with 4 decimals becomes 07000
  // and then 0.7000, while 80000 with 2 gives 800.00.
  if (digits.size() <= static_cast<std::size_t>(decimals)) digits.insert(0, decimals + 1 - digits.size(), '0');
  out.append(digits, 0, digits.size() - decimals);
  out += '.';
  out.append(digits, digits.size() - decimals, std::string::npos);
}

// Colony sizes around 800 with noise, a weaker edge, now and then an empty position (NA).
std::string plate_text(const ScreenShape& shape, platform::ChaCha20& generator) {
  std::string text = "row\tcolumn\tsize\tcircularity\n";
  text.reserve(std::size_t{shape.rows} * shape.columns * 28);
  for (std::uint16_t row = 1; row <= shape.rows; ++row) {
    for (std::uint16_t column = 1; column <= shape.columns; ++column) {
      text += std::to_string(row);
      text += '\t';
      text += std::to_string(column);
      text += '\t';
      // About one position in 200 gets NA and skips the size draw, which shifts the draws that
      // follow; the circularity is drawn either way.
      if (generator.uniform_index(200) == 0) {
        text += "NA";
      } else {
        const bool edge = row == 1 || column == 1 || row == shape.rows || column == shape.columns;
        // Edge sizes run from 600.00 to 999.99, inner ones from 800.00 to 1199.99.
        const std::uint64_t centre = edge ? 60000 : 80000;
        append_fixed(text, centre + generator.uniform_index(40000), 2);
      }
      text += '\t';
      append_fixed(text, 7000 + generator.uniform_index(3000), 4);
      text += '\n';
    }
  }
  return text;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode keeps each newline one byte, so the text's size is also the file's.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

GeneratedScreen write_screen(const std::filesystem::path& folder, const ScreenShape& shape) {
  std::filesystem::create_directories(folder / "plates");
  auto generator = platform::ChaCha20::from_seed(shape.seed);
  GeneratedScreen screen;
  screen.manifest = folder / "manifest.csv";
  std::string manifest = "path,condition,source_plate,batch,replicate\n";
  for (std::uint32_t condition = 0; condition < shape.conditions; ++condition) {
    for (std::uint32_t source = 0; source < shape.source_plates; ++source) {
      for (std::uint32_t replicate = 0; replicate < shape.replicates; ++replicate) {
        core::ManifestRecord record;
        record.condition = "C" + std::to_string(condition);
        record.source_plate = "P" + std::to_string(source);
        record.batch = "B1";
        record.replicate = "R" + std::to_string(replicate + 1);
        const std::string name =
            record.condition + "__" + record.source_plate + "__" + record.batch + "__" + record.replicate + ".tsv";
        record.path = folder / "plates" / name;
        const std::string text = plate_text(shape, generator);
        write_file(record.path, text);
        screen.plate_bytes += text.size();
        // The path here is relative to the manifest's folder, while record.path starts with
        // `folder`. The line reads the record's fields, so it must come before the move below.
        manifest += "plates/" + name + "," + record.condition + "," + record.source_plate + "," + record.batch + "," +
                    record.replicate + "\n";
        screen.records.push_back(std::move(record));
      }
    }
  }
  write_file(screen.manifest, manifest);
  return screen;
}

}  // namespace tarvix::bench
