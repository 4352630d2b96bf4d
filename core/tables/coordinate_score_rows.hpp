// Typed rows of a branch's coordinate score table, as the legacy score export reads them: the
// treatment, the source plate, the position and its S-score. The other columns are skipped; repeated
// positions and label collisions are the export's to find.
// Thread-safety: reads run on the calling thread and share nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tables/table_records.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core::coordinate_scores {

// Messages name it "struct Row".
struct Row {
  std::string condition;
  std::optional<std::string> detail;
  std::string source_plate;
  std::uint16_t row = 0;  // taken as stored, 0 included
  std::uint16_t column = 0;
  std::optional<double> score;

  friend bool operator==(const Row&, const Row&) = default;
};

}  // namespace tarvix::core::coordinate_scores

namespace tarvix::core {

// Appends the rows of the file to `rows`; after a failure `rows` may hold the rows read before it.
Result<void> read_coordinate_score_rows(const platform::Location& path, std::vector<coordinate_scores::Row>& rows);
// The same rows handed to `each` one at a time, in file order, without holding them all; `each` may
// move from the row. After a failure `each` has seen the rows read before it.
Result<void> for_each_coordinate_score_row(const platform::Location& path,
                                           const std::function<void(coordinate_scores::Row&)>& each);

}  // namespace tarvix::core
