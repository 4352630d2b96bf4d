/*
 * Reads coordinate score tables through one shared column binding, either gathered into a vector
 * or handed to a callback row by row.
 */
#include "core/tables/coordinate_score_rows.hpp"

namespace tarvix::core {
namespace {

using coordinate_scores::Row;

// `row` and `column` must fit 16 bits: a stored 65536 fails the read instead of wrapping to 0.
const TableRowType<Row>& row_type() {
  using enum TableFieldPresence;
  static const TableRowType<Row> type = TableRowType<Row>("Row")
                                            .field("condition", &Row::condition, required)
                                            .field("detail", &Row::detail, optional)
                                            .field("source_plate", &Row::source_plate, required)
                                            .field("row", &Row::row, required)
                                            .field("column", &Row::column, required)
                                            .field("score", &Row::score, optional);
  return type;
}

}  // namespace

Result<void> read_coordinate_score_rows(const platform::Location& path, std::vector<Row>& rows) {
  return read_table_records(row_type(), path, rows);
}

Result<void> for_each_coordinate_score_row(const platform::Location& path, const std::function<void(Row&)>& each) {
  const TableRowType<Row>& type = row_type();
  // A JSON table is parsed whole before the first call to `each`; native and delimited rows are
  // decoded between calls.
  return read_table_values(path, type.spec(), [&](TableValues& values) {
    // The row lives only for this step, so `each` must move or copy what it keeps.
    Row row = type.make(values);
    each(row);
  });
}

}  // namespace tarvix::core
