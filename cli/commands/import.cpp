/*
 * Turns a plate manifest into an imported dataset artifact. The manifest's records and the
 * settings from the command line go through the shared plate import, and the resulting dataset is
 * moved into either a stored-dataset JSON file or a native cache, with the manifest's hash as its
 * provenance. The completion line is reported only after the write has succeeded.
 */
#include <cstddef>
#include <utility>

#include "cli/commands/flat_commands.hpp"
#include "cli/commands/flat_inputs.hpp"
#include "cli/output/status_lines.hpp"
#include "core/ingest/manifest.hpp"
#include "core/ingest/plate_import.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/stored_dataset/stored_dataset_json.hpp"

namespace tarvix::cli {

namespace {

// The defaults of the plate-reading settings with the three choices the command line offers.
core::RoroConfig flat_import_settings(const Import& command) {
  core::RoroConfig settings = core::default_roro_config();
  settings.phenotype = command.phenotype;
  settings.coordinate_policy = command.coordinate_policy;
  // The command offers leniency while the settings hold strictness, hence the negation: `lenient`
  // true gives `strict` false.
  settings.strict = !command.lenient;
  return settings;
}

}  // namespace

Result<void> run_import_command(const Import& command, bool force, OutputFormat format) {
  // Checked before the manifest is read, so a wrong output extension is refused without the cost
  // of an import.
  TARVIX_TRY(check_flat_output_extension(command.output, command.export_json, "tarvix"));
  // The manifest's hash is that of the very bytes its records were read from.
  core::ReadManifest manifest = TARVIX_TRY(core::read_plate_manifest_with_hash(command.manifest));
  const core::RoroConfig settings = flat_import_settings(command);
  core::PlateImportResult imported =
      TARVIX_TRY(import_flat_plates(manifest.records, settings, command.threads, core::PlateFileHashing::off));

  // Counted now because both branches below move the dataset away; its plates must not be counted
  // afterwards.
  const std::size_t plate_count = imported.dataset.data.plates.size();
  core::ArtifactProvenance provenance;
  provenance.manifest_hash = std::move(manifest.file_sha256);
  // The flat import offers no profile choice.
  constexpr auto profile = core::AnalysisProfile::quorvane_compatible_v1;
  if (command.export_json) {
    const core::StoredDataset stored =
        core::build_imported_stored_dataset(std::move(imported.dataset), profile, settings, std::move(provenance));
    TARVIX_TRY(core::write_stored_dataset_json(platform::Location::outside(command.output), stored, force));
  } else {
    TARVIX_TRY(core::write_imported_dataset_cache(platform::Location::outside(command.output), std::move(imported.dataset), profile,
                                                  settings, std::move(provenance), force));
  }
  // Only `imported.dataset` was moved from, so the diagnostics are still there to be counted.
  report_import_complete(format == OutputFormat::Jsonl, plate_count,
                         imported.diagnostics.size());
  return {};
}

}  // namespace tarvix::cli
