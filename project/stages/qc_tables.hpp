// The QC records of one branch of a project: the QC result file holding the whole run, one native
// table per computed component (plates, replicates, condition Mann-Whitney variance, direct variance)
// and, for the original branch, the threshold suggestions. Each file goes through the atomic write and
// refuses an existing file unless replacing was asked for.
// A component that is disabled writes no table. A table it wrote in an earlier run is left in place
// here and reported as superseded, for the stage commit to remove together with its new manifest, so
// that no later reader takes the old table for the current one.
// Thread-safety: runs on the calling stage's thread; the context's flag may be raised from any thread.
// On failure the files written before it stay (the operation's transaction restores the project) and
// the file being written is left as it was.
#pragma once

#include <filesystem>
#include <vector>

#include "core/domain/branch.hpp"
#include "core/domain/event.hpp"
#include "core/qc/components.hpp"
#include "platform/core_error.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

struct QcTablesWritten {
  // In the order written: the result file, the computed components' tables, the suggestions.
  std::vector<platform::Location> written;
  // The tables of this branch's disabled components that exist on disk.
  std::vector<platform::Location> superseded;
};

// The result file and the first three tables report their steps to the context's sink and stop at its
// flag; the direct variance table and the suggestions are written under a flag of their own that
// nothing raises, without progress.
Result<QcTablesWritten> write_qc_tables(const platform::OpenFolder& root, core::Branch branch,
                                        const core::QcComponentsResult& result, bool suggestions, bool replace,
                                        const core::AnalysisContext& context);

}  // namespace tarvix::project
