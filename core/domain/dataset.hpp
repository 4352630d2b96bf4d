// Plates and datasets: the dense row-major grid of one plate, the phenotype with its plates, the
// imported dataset, and the validation every dataset passes before an analysis trusts it.
// Thread-safety: plain values; validation runs on the calling thread and reads the cancel flag, which
// another thread may raise at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/plate_key.hpp"
#include "core/domain/event.hpp"
#include "platform/core_error.hpp"

namespace tarvix::core {

struct PlateDimensions {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;

  std::uint32_t positions() const { return std::uint32_t{rows} * columns; }
  friend bool operator==(const PlateDimensions&, const PlateDimensions&) = default;
};

// The plate file a plate was read from.
struct Provenance {
  std::string source_path;  // bytes as the operating system gave them
  std::uint64_t source_size = 0;
  std::optional<std::uint64_t> modified_unix_seconds;  // absent for a time before 1970

  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct Plate {
  PlateKey key;
  PlateDimensions dimensions;
  std::string phenotype;
  // One entry per position: row r, column c (from 1) is entry (r - 1) * columns + (c - 1).
  std::vector<std::optional<double>> values;
  // Empty when the file had a line for every position; otherwise one flag per position.
  std::vector<bool> coordinate_present;
  std::optional<Provenance> provenance;

  friend bool operator==(const Plate&, const Plate&) = default;
};

struct DatasetData {
  std::string phenotype;
  std::vector<Plate> plates;  // in the order given; nothing here sorts them

  friend bool operator==(const DatasetData&, const DatasetData&) = default;
};

struct ImportedDataset {
  DatasetData data;

  friend bool operator==(const ImportedDataset&, const ImportedDataset&) = default;
};

// Values count, then mask length, then finiteness; the first failure is returned.
Result<void> validate_plate_shape(const Plate& plate);

// Shape of every plate, phenotype, unique keys; reports the step `validate_dataset` in batches of 256
// plates and stops with Cancelled when the context's flag is raised.
Result<void> validate_dataset_with_progress(const DatasetData& data, const AnalysisContext& context);
// The same under a context of its own: never reports and never cancels.
Result<void> validate_dataset_data(const DatasetData& data);
// Validates the parts and assembles the dataset from them.
Result<ImportedDataset> validate_imported_dataset(std::string phenotype, std::vector<Plate> plates);

// Present entries over all plates; the presence mask is not consulted.
std::uint64_t count_observed_values(const DatasetData& data);

// The plates' value lists in dataset order, lent from the plates: their present values, list by list,
// are the dataset's values in the order its statistics take them.
std::vector<std::span<const std::optional<double>>> plate_value_lists(std::span<const Plate> plates);
std::uint64_t count_observed_values_imported(const ImportedDataset& dataset);

}  // namespace tarvix::core
