// Writes small native tables for the view tests: each row a list of named cells (text, number, flag,
// unsigned integer or null), the first row naming the columns.
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/native/native_table.hpp"

namespace tarvix::project::testing_support {

using TestCellValue = std::variant<std::monostate, std::string, double, bool, std::uint64_t>;

struct TestCell {
  std::string key;
  TestCellValue value;
};

struct TestTableRow {
  std::vector<TestCell> cells;
};

inline void write_table_fields(core::TableFieldSink& sink, const TestTableRow& row) {
  for (const TestCell& cell : row.cells) {
    if (const auto* text = std::get_if<std::string>(&cell.value)) sink.text(cell.key, *text);
    else if (const auto* number = std::get_if<double>(&cell.value)) sink.floating(cell.key, *number);
    else if (const auto* flag = std::get_if<bool>(&cell.value)) sink.boolean(cell.key, *flag);
    else if (const auto* count = std::get_if<std::uint64_t>(&cell.value)) sink.unsigned_integer(cell.key, *count);
    else sink.null(cell.key);
  }
}

// Writes `rows` as the native table at `path`, creating its folders, replacing any file there.
inline void write_test_native_table(const std::filesystem::path& path, const std::vector<TestTableRow>& rows) {
  std::filesystem::create_directories(path.parent_path());
  const auto written = core::write_table_records(platform::Location::outside(path.string()), std::span<const TestTableRow>(rows), true);
  ASSERT_TRUE(written) << written.error().message();
}

}  // namespace tarvix::project::testing_support
