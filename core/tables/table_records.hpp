// Typed reading of table files: a row type is described once (its name, and its fields in declared
// order with a key, a kind and a presence rule) and every table form is read into it by matching keys
// or header names to the field keys. The form follows the path's extension: exactly "tarvixt" a native
// table, exactly "json" a JSON array of objects or positional arrays, anything else delimited text.
// Keys and columns that name no field are skipped. Native and delimited rows reach the caller one by
// one as they are read; JSON rows all together once the whole file has parsed.
// Thread-safety: reads run on the calling thread and share nothing; a row type is immutable once
// built and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/native/native_table.hpp"
#include "platform/core_error.hpp"
#include "platform/csv.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

enum class TableFieldKind : std::uint8_t {
  text,
  optional_text,
  number,           // a 64-bit float
  optional_number,  // a 64-bit float or absent
  flag,
  unsigned64,
  unsigned16,
};

enum class TableFieldPresence : std::uint8_t {
  required,   // a row without the key or column fails
  optional,   // a missing key or column is absent; a positional JSON row must still hold the value
  defaulted,  // a missing key, column or positional value takes the kind's default
};

struct TableFieldSpec {
  std::string_view key;
  TableFieldKind kind;
  TableFieldPresence presence;
};

// A row type as the readers see it: its name in messages ("PlateLossRow") and its fields.
struct TableRowSpec {
  std::string_view name;
  std::span<const TableFieldSpec> fields;
};

// One field's value as read, monostate when absent or left to its default; integers of both widths
// travel as 64 bits.
using TableValue = std::variant<std::monostate, std::string, double, bool, std::uint64_t>;
using TableValues = std::vector<TableValue>;

// The next row of an open native table, or none once the declared rows are read and the file ends
// there ("trailing data in Tarvix table" when it does not). Decoder failures are serialization errors
// with the decoder's text.
Result<std::optional<TableValues>> next_native_table_values(NativeTableReader& table, const TableRowSpec& spec);
// Every row of a JSON array file, in file order. A file that cannot be opened fails with
// CoreError::Io at the path; any parse or record failure with "{message} at line L column C".
Result<std::vector<TableValues>> read_json_table_values(const platform::Location& path, const TableRowSpec& spec);
// The same over the bytes of such a file, already read whole by the caller.
Result<std::vector<TableValues>> read_json_table_values_from_text(std::string_view text, const TableRowSpec& spec);
// One row of delimited text: the n-th header name is paired with the n-th cell. A failure carries the
// row's position where it has one and, for a cell, the cell's index.
std::expected<TableValues, platform::CsvError> decode_text_table_values(std::span<const std::string> cells,
                                                                        const std::optional<platform::CsvPosition>& position,
                                                                        std::span<const std::string> header,
                                                                        const TableRowSpec& spec);
// A whole table in the form its extension selects; `append` receives every row in file order.
Result<void> read_table_values(const platform::Location& path, const TableRowSpec& spec,
                               const std::function<void(TableValues&)>& append);

// A row type bound to its record: each field names the member it fills, and the member's type gives
// the field's kind (std::string text, std::optional<std::string> optional text, double number,
// std::optional<double> optional number, bool flag, std::uint64_t and std::uint16_t integers).
// Fields left absent or to their default keep the value of a value-initialised record.
template <typename Row>
class TableRowType {
 public:
  explicit TableRowType(std::string_view name) : name_(name) {}

  template <typename Member>
  TableRowType&& field(std::string_view key, Member Row::*member, TableFieldPresence presence) && {
    fields_.push_back(TableFieldSpec{key, kind_of<Member>(), presence});
    setters_.push_back([member](Row& row, TableValue& value) {
      if (std::holds_alternative<std::monostate>(value)) return;
      if constexpr (std::is_same_v<Member, std::uint16_t>) {
        row.*member = static_cast<std::uint16_t>(std::get<std::uint64_t>(value));
      } else if constexpr (std::is_same_v<Member, std::optional<std::string>> ||
                           std::is_same_v<Member, std::optional<double>>) {
        row.*member = std::get<typename Member::value_type>(std::move(value));
      } else {
        row.*member = std::get<Member>(std::move(value));
      }
    });
    return std::move(*this);
  }

  TableRowSpec spec() const { return TableRowSpec{name_, fields_}; }

  Row make(TableValues& values) const {
    Row row{};
    for (std::size_t i = 0; i < setters_.size(); ++i) setters_[i](row, values[i]);
    return row;
  }

 private:
  template <typename Member>
  static constexpr TableFieldKind kind_of() {
    if constexpr (std::is_same_v<Member, std::string>) return TableFieldKind::text;
    else if constexpr (std::is_same_v<Member, std::optional<std::string>>) return TableFieldKind::optional_text;
    else if constexpr (std::is_same_v<Member, double>) return TableFieldKind::number;
    else if constexpr (std::is_same_v<Member, std::optional<double>>) return TableFieldKind::optional_number;
    else if constexpr (std::is_same_v<Member, bool>) return TableFieldKind::flag;
    else if constexpr (std::is_same_v<Member, std::uint64_t>) return TableFieldKind::unsigned64;
    else {
      static_assert(std::is_same_v<Member, std::uint16_t>, "a table field is a text, number, flag or integer");
      return TableFieldKind::unsigned16;
    }
  }

  std::string_view name_;
  std::vector<TableFieldSpec> fields_;
  std::vector<std::function<void(Row&, TableValue&)>> setters_;
};

// Appends one record per row of the file to `rows`, in file order. After a failure `rows` may hold
// the native or delimited rows read before it; JSON rows are appended only when all of them parsed.
template <typename Row>
Result<void> read_table_records(const TableRowType<Row>& type, const platform::Location& path, std::vector<Row>& rows) {
  return read_table_values(path, type.spec(), [&](TableValues& values) { rows.push_back(type.make(values)); });
}

// A new list of every row of the file, or the error alone.
template <typename Row>
Result<std::vector<Row>> read_table_record_list(const TableRowType<Row>& type, const platform::Location& path) {
  std::vector<Row> rows;
  TARVIX_TRY(read_table_records(type, path, rows));
  return rows;
}

// The per-form readers for callers that choose the form themselves.
template <typename Row>
Result<std::optional<Row>> next_native_table_record(const TableRowType<Row>& type, NativeTableReader& table) {
  std::optional<TableValues> values = TARVIX_TRY(next_native_table_values(table, type.spec()));
  if (!values) return std::optional<Row>();
  return std::optional<Row>(type.make(*values));
}

template <typename Row>
std::vector<Row> make_table_records(const TableRowType<Row>& type, std::vector<TableValues>& parsed) {
  std::vector<Row> rows;
  rows.reserve(parsed.size());
  for (TableValues& values : parsed) rows.push_back(type.make(values));
  return rows;
}

template <typename Row>
Result<std::vector<Row>> read_json_table_records(const TableRowType<Row>& type, const platform::Location& path) {
  std::vector<TableValues> parsed = TARVIX_TRY(read_json_table_values(path, type.spec()));
  return make_table_records(type, parsed);
}

template <typename Row>
Result<std::vector<Row>> read_json_table_records_from_text(const TableRowType<Row>& type, std::string_view text) {
  std::vector<TableValues> parsed = TARVIX_TRY(read_json_table_values_from_text(text, type.spec()));
  return make_table_records(type, parsed);
}

template <typename Row>
std::expected<Row, platform::CsvError> decode_text_table_record(const TableRowType<Row>& type,
                                                                std::span<const std::string> cells,
                                                                const std::optional<platform::CsvPosition>& position,
                                                                std::span<const std::string> header) {
  TableValues values = TARVIX_TRY(decode_text_table_values(cells, position, header, type.spec()));
  return type.make(values);
}

}  // namespace tarvix::core
