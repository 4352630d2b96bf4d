// The bodies of the flat commands: `inspect` (a report of a native dataset cache on standard output),
// `import`, `normalize`, `score` and `pipeline` (the three steps from one run configuration into a
// seven-file bundle) on the dataset road, each checking its output path before it opens any input and
// ending with a status line; `profile`, the gene-profile comparison from one input document into one
// JSON result; `qc`, the quality control of a normalized dataset into its compact summary or its full
// observations; `curate`, which proves that its five inputs belong to one lineage by their content
// hashes before it applies the exclusion plan; `small` (the small-screen inference of a normalized
// dataset) and `interaction` (the genetic-interaction inference of replicate measurements), each into
// one JSON result. These last five are silent on success. All compute first and learn whether their
// output exists only when they write.
// Thread-safety: run one command at a time on the main thread; the core calls they make use the worker
// pool.
#pragma once

#include "cli/commands/flat_command.hpp"
#include "platform/core_error.hpp"

namespace tarvix::cli {

Result<void> run_inspect_command(const Inspect& command);
Result<void> run_import_command(const Import& command, bool force, OutputFormat format);
Result<void> run_normalize_command(const Normalize& command, bool force, OutputFormat format);
Result<void> run_qc_command(const Qc& command, bool force);
Result<void> run_curate_command(const Curate& command, bool force);
Result<void> run_score_command(const Score& command, bool force);
Result<void> run_profile_command(const Profile& command, bool force);
Result<void> run_small_command(const Small& command, bool force);
Result<void> run_interaction_command(const Interaction& command, bool force);
Result<void> run_pipeline_command(const Pipeline& command, bool force, OutputFormat format);

}  // namespace tarvix::cli
