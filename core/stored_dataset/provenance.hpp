// Lineage of a stored dataset: the hashes of what it was made from and, for data that entered from
// outside the program, the identity of the external contract, sources and importing program.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core_error.hpp"

namespace tarvix::core {

struct ExternalContractIdentity {
  std::string adapter_schema;
  std::uint32_t adapter_version = 0;
  std::string reference_version;
  std::string contract_hash;

  friend bool operator==(const ExternalContractIdentity&, const ExternalContractIdentity&) = default;
};

struct ExternalSourceIdentity {
  std::string canonical_path;
  std::string sha256;
  std::uint64_t size = 0;

  friend bool operator==(const ExternalSourceIdentity&, const ExternalSourceIdentity&) = default;
};

struct ExternalArtifactProvenance {
  ExternalContractIdentity contract;
  std::vector<ExternalSourceIdentity> sources;
  std::string canonical_content_hash;
  std::vector<std::pair<std::string, std::string>> recovered_settings;  // (name, value), in order
  std::vector<std::string> unrecoverable_settings;
  std::vector<std::string> validation_warnings;
  std::uint64_t imported_unix_seconds = 0;
  std::string tarvix_executable_sha256;
  std::string tarvix_source_identity;

  friend bool operator==(const ExternalArtifactProvenance&, const ExternalArtifactProvenance&) = default;
};

struct ArtifactProvenance {
  std::optional<std::string> parent_artifact_hash;
  std::optional<std::string> manifest_hash;
  std::optional<std::string> exclusion_plan_hash;
  std::optional<ExternalArtifactProvenance> external;

  friend bool operator==(const ArtifactProvenance&, const ArtifactProvenance&) = default;
};

// Checks the invariants of a present `external`, in order; the first broken one fails.
Result<void> validate_external_artifact_provenance(const ArtifactProvenance& provenance);

// Empty, or white space only (in the Unicode sense).
bool is_blank(std::string_view text);

}  // namespace tarvix::core
