// Builds the text of small RORO plate files for the ingest tests.
// Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tarvix::testing {

// The phenotype text of a position, or nothing to leave the position out of the file.
using CellText = std::function<std::optional<std::string>(std::uint16_t row, std::uint16_t column)>;

// "r.c" as a number: row 3, column 4 reads 3.04, so every position has its own value.
inline std::optional<std::string> position_value(std::uint16_t row, std::uint16_t column) {
  return std::to_string(row) + "." + (column < 10 ? "0" : "") + std::to_string(column);
}

// A header "row\tcolumn\tsize\tcircularity" and one line per position in row-major order.
inline std::string plate_text(std::uint16_t rows, std::uint16_t columns, const CellText& cell = position_value) {
  std::string text = "row\tcolumn\tsize\tcircularity\n";
  for (std::uint16_t r = 1; r <= rows; ++r) {
    for (std::uint16_t c = 1; c <= columns; ++c) {
      const auto value = cell(r, c);
      if (value) text += std::to_string(r) + "\t" + std::to_string(c) + "\t" + *value + "\t0.9\n";
    }
  }
  return text;
}

// Every position but those listed.
inline CellText all_but(std::set<std::pair<std::uint16_t, std::uint16_t>> left_out) {
  return [left_out](std::uint16_t row, std::uint16_t column) -> std::optional<std::string> {
    if (left_out.contains({row, column})) return std::nullopt;
    return position_value(row, column);
  };
}

}  // namespace tarvix::testing
