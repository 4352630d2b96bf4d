#include "core/tables/coordinate_score_rows.hpp"

namespace tarvix::core {

Result<void> read_coordinate_score_rows(const platform::Location& path, std::vector<coordinate_scores::Row>& rows) {
  using enum TableFieldPresence;
  using coordinate_scores::Row;
  static const TableRowType<Row> type = TableRowType<Row>("Row")
                                            .field("condition", &Row::condition, required)
                                            .field("detail", &Row::detail, optional)
                                            .field("source_plate", &Row::source_plate, required)
                                            .field("row", &Row::row, required)
                                            .field("column", &Row::column, required)
                                            .field("score", &Row::score, optional);
  return read_table_records(type, path, rows);
}

}  // namespace tarvix::core
