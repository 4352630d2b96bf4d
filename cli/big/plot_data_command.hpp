// `big plot-data`: the data behind one analytical figure of a project, asked of the read model and
// written to standard output, as the query result's JSON document or as the figure's CSV table.
// Thread-safety: runs on the calling thread; standard output is locked for a whole CSV table.
#pragma once

#include "cli/big/big_command.hpp"
#include "platform/core_error.hpp"
#include "platform/csv.hpp"
#include "project/read_model/read_model_query.hpp"

namespace tarvix::cli::big {

Result<void> run_big_plot_data(const PlotData& plot, bool jsonl);

// Writes to standard output only. JSON: the pretty document and one line feed, for any result. CSV:
// the header and the rows of one of the four figures; any other result is InternalInvariant
// "plot-data received a non-plot query result" before anything is written. A failed write is a
// Serialization error; the records written before it stay written.
Result<void> write_plot_data(project::QueryResult result, PlotFormat format);

CoreError convert_csv_error_to_serialization_error(const platform::CsvError& error);

}  // namespace tarvix::cli::big
