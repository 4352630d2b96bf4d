// A list of summaries (or any records) of one kind seen as the rows of a native table or JSON array: each record is
// flattened by a field writer as the table writer reaches it, so no row is built ahead of the write.
// Thread-safety: reads the records only; they must outlive the writer's call.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/native/native_table.hpp"

namespace tarvix::project {

template <typename Record>
class SummaryRows final : public core::TableRows {
 public:
  using WriteFields = void (*)(core::TableFieldSink&, const Record&);

  // `columns_without_rows` for tables that name their columns even when empty.
  SummaryRows(std::span<const Record> records, WriteFields write,
              std::span<const std::string_view> columns_without_rows = {})
      : records_(records), write_(write), columns_without_rows_(columns_without_rows) {}

  std::size_t size() const override { return records_.size(); }
  void write_fields(std::size_t index, core::TableFieldSink& sink) const override { write_(sink, records_[index]); }
  bool indefinite_later_rows() const override { return false; }
  std::span<const std::string_view> columns_without_rows() const override { return columns_without_rows_; }

 private:
  std::span<const Record> records_;
  WriteFields write_;
  std::span<const std::string_view> columns_without_rows_;
};

}  // namespace tarvix::project
