/*
 * Checks that the last component of a path becomes a manifest record. The final extension is
 * dropped, the remaining stem is split at double underscores, and four or five non-empty pieces
 * become the fields. The first test compares whole records and the second compares exact error
 * texts, so a changed split rule or a reworded message shows up here.
 */
#include "core/ingest/file_name_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvix::core {
namespace file_name_key_test {
namespace {

TEST(FileNameKey, ReadsTheFieldsOfTheStemExactly) {
  // Four pieces leave the detail absent, and five put it second. Only the last extension goes, so
  // "r.tar.gz" gives "r.tar", and a leading dot starts no extension. Splitting runs from the left:
  // "c___s" gives "c" and "_s".
  const struct {
    const char* path;
    const char* condition;
    std::optional<std::string> detail;
    const char* source_plate;
    const char* batch;
    const char* replicate;
  } cases[] = {
      {"plates/Media__PlateA__B1__R1.tsv", "Media", std::nullopt, "PlateA", "B1", "R1"},
      {"plates/Media__10uM__PlateA__B1__R1.tsv", "Media", "10uM", "PlateA", "B1", "R1"},
      {"Media__PlateA__B1__R1", "Media", std::nullopt, "PlateA", "B1", "R1"},
      {"Media__PlateA__B1__R1.", "Media", std::nullopt, "PlateA", "B1", "R1"},
      {"c__s__b__r.tar.gz", "c", std::nullopt, "s", "b", "r.tar"},
      {".c__s__b__r", ".c", std::nullopt, "s", "b", "r"},
      {"c.1__s__b__r.tsv", "c.1", std::nullopt, "s", "b", "r"},
      {"c___s__b__r.tsv", "c", std::nullopt, "_s", "b", "r"},
      {"/data/ c__PLATE__b__r.tsv/", " c", std::nullopt, "PLATE", "b", "r"},
  };
  for (const auto& c : cases) {
    const auto record = manifest_record_from_file_name(c.path);
    ASSERT_TRUE(record) << c.path << ": " << record.error().message();
    EXPECT_EQ(*record, (ManifestRecord{c.path, c.condition, c.detail, c.source_plate, c.batch, c.replicate})) << c.path;
  }
}

TEST(FileNameKey, RefusesNamesOutsideTheGrammar) {
  // Grammar errors quote the stem, while the UTF-8 errors below quote the whole path, with a bad
  // byte escaped. An empty piece is refused, not taken as an empty detail.
  const std::string grammar = "metadata error: expected condition__[detail__]source_plate__batch__replicate, got ";
  const struct {
    const char* path;
    std::string message;
  } cases[] = {
      {"c__s__b.tsv", grammar + "c__s__b"},
      {"c__d__s__b__r__x.tsv", grammar + "c__d__s__b__r__x"},
      {"c____s__b__r.tsv", grammar + "c____s__b__r"},
      {"__c__s__b__r.tsv", grammar + "__c__s__b__r"},
      {"c__s__b__r__.tsv", grammar + "c__s__b__r__"},
      {"plates/..", "metadata error: filename is not UTF-8: plates/.."},
      {"/", "metadata error: filename is not UTF-8: /"},
      {"plates/c__s__b__r\xFF.tsv", "metadata error: filename is not UTF-8: plates/c__s__b__r$'\\xff'.tsv"},
  };
  for (const auto& c : cases) {
    const auto record = manifest_record_from_file_name(c.path);
    ASSERT_FALSE(record) << c.path;
    EXPECT_EQ(record.error().message(), c.message) << c.path;
  }
  // Only the stem must be text: a bad byte in the extension is dropped with it.
  EXPECT_TRUE(manifest_record_from_file_name("c__s__b__r.ts\xFF"));
}

}  // namespace
}  // namespace file_name_key_test
}  // namespace tarvix::core
