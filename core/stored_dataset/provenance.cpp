/*
 * Checks the lineage record of data that entered from outside the program. The rules run from the
 * contract through the importing identity to the list of sources and stop at the first one broken,
 * so a record with several faults reports one message. A provenance without an external part
 * passes unchecked.
 */
#include "core/stored_dataset/provenance.hpp"

#include <set>
#include <string_view>

#include "platform/utf8.hpp"

namespace tarvix::core {
namespace {

Result<void> fail(const char* message) { return std::unexpected(CoreError::invalid_configuration(message)); }

}  // namespace

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

Result<void> validate_external_artifact_provenance(const ArtifactProvenance& provenance) {
  if (!provenance.external) return {};
  const ExternalArtifactProvenance& external = *provenance.external;
  const ExternalContractIdentity& contract = external.contract;
  if (is_blank(contract.adapter_schema) || is_blank(contract.reference_version) || is_blank(contract.contract_hash)) {
    return fail("external contract identity requires schema, reference version, and contract hash");
  }
  if (contract.adapter_version == 0) return fail("external contract version must be nonzero");
  if (external.sources.empty() || is_blank(external.canonical_content_hash) ||
      is_blank(external.tarvix_executable_sha256) || is_blank(external.tarvix_source_identity)) {
    return fail("external artifact provenance requires sources, canonical hash, and importing Tarvix identity");
  }
  // Holds views into the strings of `provenance`, which outlives the set, so no path is copied.
  std::set<std::string_view> paths;
  for (const ExternalSourceIdentity& source : external.sources) {
    // insert gives false for a path already seen, compared byte for byte: "a.csv" listed twice
    // fails at the second entry, while "a.csv" and "A.csv" both pass.
    if (is_blank(source.canonical_path) || is_blank(source.sha256) || !paths.insert(source.canonical_path).second) {
      return fail("external source identities require unique canonical paths and nonempty hashes");
    }
  }
  return {};
}

}  // namespace tarvix::core
