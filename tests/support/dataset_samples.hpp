// Sample plates and lineage records for the tests of the dataset file forms: a plate of given size
// with every value present, and an external provenance that fills every field.
// Thread-safety: stateless functions returning fresh values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/domain/dataset.hpp"
#include "core/stored_dataset/provenance.hpp"

namespace tarvix::testing {

// Key (condition, no detail, "p1", "b1", "r1"), phenotype "size", values 100, 101, ... in position order.
inline core::Plate plate_of(std::string condition, std::uint16_t rows, std::uint16_t columns) {
  core::Plate plate;
  plate.key = core::PlateKey{core::ConditionId{std::move(condition)}, std::nullopt, core::SourcePlateId{"p1"},
                             core::BatchId{"b1"}, core::ReplicateId{"r1"}};
  plate.dimensions = core::PlateDimensions{rows, columns};
  plate.phenotype = "size";
  for (std::uint32_t i = 0; i < plate.dimensions.positions(); ++i) plate.values.emplace_back(100.0 + i);
  return plate;
}

inline core::ExternalArtifactProvenance full_external() {
  core::ExternalArtifactProvenance external;
  external.contract = core::ExternalContractIdentity{"quorvane-adapter", 3, "reference 2024.1", "contract-hash-0123456789"};
  external.sources = {{"/data/screens/plate-a.csv", "a1b2c3d4e5f6a7b8c9d0", 1234}, {"b.csv", "short", 7}};
  external.canonical_content_hash = "content-hash-abcdefabcdef";
  external.recovered_settings = {{"phenotype", "colony size"}, {"k", "v"}};
  external.unrecoverable_settings = {"edge correction threshold", ""};
  external.validation_warnings = {"one warning that is long enough"};
  external.imported_unix_seconds = 1700000000;
  external.tarvix_executable_sha256 = "executable-sha256-ffffffff";
  external.tarvix_source_identity = "git:0123abcd";
  return external;
}

}  // namespace tarvix::testing
