// The delimited-text row source: a CSV or TSV file read record by record after its header record.
// Kept apart from the native sources so that the delimited-text reader's headers stay in one file.
// Thread-safety: a source belongs to one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::platform {
struct CsvPosition;
class InputFile;
}  // namespace tarvix::platform

namespace tarvix::core {

class DelimitedRows {
 public:
  // Opens `path` with a tab as delimiter for the extension "tsv" (any letter case), a comma
  // otherwise; for "txt" (any letter case) a header that holds a single comma-separated field makes
  // it a tab-separated file. Failures are CoreError::Serialization with the reader's text.
  static Result<DelimitedRows> open(const platform::Location& path, std::optional<std::string_view> extension);
  // The same over a file already open, read from its first byte through a second descriptor of it
  // (InputFile::duplicate_from_start); `file` itself is not read from afterwards.
  static Result<DelimitedRows> open(const platform::InputFile& file, std::optional<std::string_view> extension);

  DelimitedRows(DelimitedRows&&) noexcept;
  DelimitedRows& operator=(DelimitedRows&&) noexcept;
  ~DelimitedRows();

  // The first record of the file; none for an empty file.
  const std::vector<std::string>& header() const;
  // The next record's fields, none at the end.
  Result<std::optional<std::vector<std::string>>> next();
  // Where the record last given by next() starts in the file.
  const platform::CsvPosition& position() const;

 private:
  struct State;
  explicit DelimitedRows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarvix::core
