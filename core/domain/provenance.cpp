/*
 * Tests text for being blank, trims it, and checks the identity an externally made artifact
 * carries. Both text functions walk the bytes through one decoder that moves their position
 * forward, so Unicode white space counts as well as ASCII. The validation uses the blank test on
 * each required text and returns the first failure it meets.
 */
#include "core/domain/provenance.hpp"

#include <set>
#include <string_view>

namespace tarvix::core {
namespace {

// The white space characters of Unicode, as code points.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 character at `at`; invalid bytes decode as themselves and are never white space.
char32_t decode_at(std::string_view text, std::size_t& at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (at + length > text.size()) length = 1;
  // The shift keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
  // E3 80 80 that leaves 3, and two steps of six bits give 0x3000, the ideographic space.
  char32_t c = length == 1 ? byte : byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return c;
}

Result<void> fail(const char* message) { return std::unexpected(CoreError::invalid_configuration(message)); }

}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!is_unicode_white_space(decode_at(text, at))) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  // These starting values mean that no visible character was found. With none, begin stays at the
  // size and end at 0, so the result is empty.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    if (is_unicode_white_space(decode_at(text, at))) continue;
    if (begin == text.size()) begin = start;
    // Moves past each visible character, so inner white space stays: "  a b " ends with begin 2
    // and end 5, giving "a b". The result is a view into the caller's text.
    end = at;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

Result<void> validate_external_artifact_provenance(const ArtifactProvenance& provenance) {
  // An artifact without external provenance has nothing to check and passes.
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
  std::set<std::string_view> paths;
  for (const ExternalSourceIdentity& source : external.sources) {
    // The insertion comes last, so only a source with both texts present enters the set. Paths are
    // compared byte for byte, and the set's views rely on `provenance` staying alive during the
    // call.
    if (is_blank(source.canonical_path) || is_blank(source.sha256) || !paths.insert(source.canonical_path).second) {
      return fail("external source identities require unique canonical paths and nonempty hashes");
    }
  }
  return {};
}

}  // namespace tarvix::core
