// Listed project artifacts backed by small native tables written from a compact text form, for the
// tests of the views that read one table.
#pragma once

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/native/native_table.hpp"
#include "project/read_model/project_snapshot.hpp"

namespace tarvix::testing {

// Lines split at '\n', cells at ','; the first line is the header. Every cell is stored as text.
class TextCellRows final : public core::TableRows {
 public:
  explicit TextCellRows(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      lines_.push_back(split(text.substr(start, end - start)));
      start = end + 1;
    }
    for (const std::string& name : lines_.front()) columns_.push_back(name);
  }

  std::size_t size() const override { return lines_.size() - 1; }
  void write_fields(std::size_t index, core::TableFieldSink& sink) const override {
    const std::vector<std::string>& cells = lines_[index + 1];
    for (std::size_t column = 0; column < columns_.size(); ++column)
      sink.text(columns_[column], column < cells.size() ? cells[column] : std::string());
  }
  bool indefinite_later_rows() const override { return false; }
  std::span<const std::string_view> columns_without_rows() const override { return columns_; }

 private:
  static std::vector<std::string> split(std::string_view line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = line.find(',', start);
      cells.emplace_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) return cells;
      start = comma + 1;
    }
  }

  std::vector<std::vector<std::string>> lines_;
  std::vector<std::string_view> columns_;  // into the header line
};

// Writes the native table of `text` at `root`/`id` and lists it as the snapshot would: its path is the
// root joined with the id.
inline project::ArtifactStatus native_table_artifact(const std::filesystem::path& root, const std::string& id,
                                                     std::string_view text) {
  project::ArtifactStatus artifact;
  artifact.id = id;
  artifact.path = root / id;
  std::filesystem::create_directories(artifact.path.parent_path());
  const auto written = core::write_table_rows(platform::Location::outside(artifact.path.string()), TextCellRows(text), true, {});
  EXPECT_TRUE(written) << written.error().message();
  return artifact;
}

}  // namespace tarvix::testing
