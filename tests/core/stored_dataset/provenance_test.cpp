/*
 * Checks the rules for provenance taken over from an external source, and the white space test
 * that decides whether a text counts as blank. The validator reports the first broken rule in a
 * fixed order: contract texts, contract version, required content, then the source identities.
 * Each refusal starts from one complete record and breaks it in a small way, so the message can be
 * tied to that change.
 */
#include "core/stored_dataset/provenance.hpp"

#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace tarvix::core {
namespace provenance_test {
namespace {

// Fills the fields the validator asks for and leaves the three artifact hashes absent, so the
// unchanged record passes.
ArtifactProvenance complete_external() {
  ExternalArtifactProvenance external;
  external.contract = {"schema", 1, "ref", "hash"};
  external.sources = {{"/data/a.txt", "abc", 10}};
  external.canonical_content_hash = "content";
  external.tarvix_executable_sha256 = "exe";
  external.tarvix_source_identity = "source";
  return ArtifactProvenance{std::nullopt, std::nullopt, std::nullopt, external};
}

TEST(ExternalProvenance, ChecksTheInvariantsInOrder) {
  const std::string first = "invalid configuration: external contract identity requires schema, reference version, and contract hash";
  const std::string second = "invalid configuration: external contract version must be nonzero";
  const std::string third =
      "invalid configuration: external artifact provenance requires sources, canonical hash, and importing Tarvix identity";
  const std::string fourth =
      "invalid configuration: external source identities require unique canonical paths and nonempty hashes";
  const struct {
    // Lambdas without captures convert to plain function pointers, which lets each row carry its
    // own change.
    void (*change)(ExternalArtifactProvenance&);
    std::string message;
  } cases[] = {
      {[](ExternalArtifactProvenance& e) { e.contract.reference_version = " \t"; }, first},
      {[](ExternalArtifactProvenance& e) { e.contract.contract_hash = "\xE3\x80\x80"; }, first},  // ideographic space
      {[](ExternalArtifactProvenance& e) { e.contract.adapter_version = 0; e.sources.clear(); }, second},
      {[](ExternalArtifactProvenance& e) { e.sources.clear(); }, third},
      {[](ExternalArtifactProvenance& e) { e.tarvix_source_identity = ""; }, third},
      {[](ExternalArtifactProvenance& e) { e.sources.push_back(e.sources[0]); }, fourth},
      {[](ExternalArtifactProvenance& e) { e.sources[0].sha256 = "   "; }, fourth},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps one change from leaking into the next.
    ArtifactProvenance provenance = complete_external();
    c.change(*provenance.external);
    EXPECT_EQ(validate_external_artifact_provenance(provenance).error().message(), c.message);
  }
}

TEST(ExternalProvenance, AcceptsAbsentExternalAndUntrimmedDistinctPaths) {
  EXPECT_TRUE(validate_external_artifact_provenance(ArtifactProvenance{}).has_value());
  ArtifactProvenance provenance = complete_external();
  // Paths are compared as written, so the trailing space makes this a different source. A size of
  // 0 is accepted too.
  provenance.external->sources.push_back({"/data/a.txt ", "def", 0});
  EXPECT_TRUE(validate_external_artifact_provenance(provenance).has_value());
}

// White space goes by Unicode characters, not single bytes: C2 85 is removed as one character,
// while the two bytes of C3 A9 stay together. White space inside the text is kept. A text is blank
// exactly when trimming leaves nothing.
TEST(WhiteSpace, TrimsUnicodeWhiteSpaceFromBothEndsOnly) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" a b ", "a b"},
      {"\xE3\x80\x80g1\xC2\x85", "g1"},        // ideographic space, next line
      {"\xE2\x80\x8Bg1", "\xE2\x80\x8Bg1"},  // zero-width space is not white space
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
  }
}

}  // namespace
}  // namespace provenance_test
}  // namespace tarvix::core
