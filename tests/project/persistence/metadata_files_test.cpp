/*
 * Checks the bytes that the stage metadata, view cache entry and density result writers leave on
 * disk. Each test writes into a scratch folder and compares the file with the expected text or
 * bytes, so a change of format shows up here. Between them the tests also cover missing parent
 * folders, files already in place and temporaries left behind, since a writer must leave either
 * the whole new file or the old one untouched.
 */
#include "project/persistence/metadata_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/reproducibility/reproducibility_result_file.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace metadata_files_test {
namespace {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValue;
using testing::hex;
using testing::ScratchDir;

// Members given out of order, nested.
JsonValue sample_metadata() {
  // "zeta" is given before "alpha", and "message" before "code" below, so the sorted output cannot
  // come from the order of insertion.
  JsonObject configuration = {{"zeta", JsonValue(std::uint64_t{2})}, {"alpha", JsonValue(0.5)}};
  JsonArray diagnostics = {JsonValue(JsonObject{{"message", JsonValue(std::string("a \"b\""))},
                                                {"code", JsonValue(std::string("x"))}})};
  return JsonValue(JsonObject{{"effective_configuration", JsonValue(std::move(configuration))},
                              {"diagnostics", JsonValue(std::move(diagnostics))}});
}

TEST(StageMetadata, WritesCompactTextWithSortedKeys) {
  ScratchDir dir;
  // Neither artifacts nor deep exists yet: the writer has to create the parent folders.
  ASSERT_TRUE(write_stage_metadata_json(platform::Location::outside(dir.path() / "artifacts/deep/metadata.json"), false, sample_metadata()));
  EXPECT_EQ(dir.read("artifacts/deep/metadata.json"),
            R"({"diagnostics":[{"code":"x","message":"a \"b\""}],"effective_configuration":{"alpha":0.5,"zeta":2}})");
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(StageMetadata, ExistingFileIsRefusedUnlessReplacing) {
  ScratchDir dir;
  const auto target = dir.write("scores/original-metadata.json", "old");
  // With false an existing target is an error that names it; the old content must survive and no
  // temporary may remain.
  const auto refused = write_stage_metadata_json(platform::Location::outside(target), false, sample_metadata());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error at " + target.native() + ": output exists");
  EXPECT_EQ(dir.read("scores/original-metadata.json"), "old");
  EXPECT_TRUE(dir.temporaries().empty());

  // The new text is one byte shorter than "old", so overwriting in place without truncating would
  // leave a stray letter behind.
  ASSERT_TRUE(write_stage_metadata_json(platform::Location::outside(target), true, JsonValue(JsonObject{})));
  EXPECT_EQ(dir.read("scores/original-metadata.json"), "{}");
}

TEST(ViewCache, EntryIsTwoMembersAndReplacesWhatIsThere) {
  ScratchDir dir;
  const auto target = dir.write("cache/views/k1/entry.json", "old");
  const Entry entry{"density:bins=4", std::string(64, 'a')};
  // Unlike the stage metadata there is no replace flag: an entry already in the slot is simply
  // replaced.
  ASSERT_TRUE(write_view_cache_entry(platform::Location::outside(target), entry));
  EXPECT_EQ(dir.read("cache/views/k1/entry.json"),
            R"({"key":"density:bins=4","value_hash":")" + std::string(64, 'a') + R"("})");
  // Covers a slot whose folders do not exist yet. The short hash shows that the writer takes the
  // value as it is and does not check its length.
  ASSERT_TRUE(write_view_cache_entry(platform::Location::outside(dir.path() / "new/slot/entry.json"), Entry{"k", "h"}));
  EXPECT_EQ(dir.read("new/slot/entry.json"), R"({"key":"k","value_hash":"h"})");
  EXPECT_TRUE(dir.temporaries().empty());
}

TEST(ViewCache, ValueFileFramingAndFloatWidths) {
  ScratchDir dir;
  core::CachedViewValue value;
  value.key = "k";
  // The two axes are chosen for their encoding: 0.5 is a power of two and fits the narrowest
  // float, while 0.1 has no exact binary form and would change if it were narrowed.
  value.value.axis_minimum = 0.5;
  value.value.axis_maximum = 0.1;
  const auto target = dir.write("cache/views/k/value.tarvixb", "old");
  ASSERT_TRUE(core::write_reproducibility_density_result(platform::Location::outside(target), core::kReproducibilityDensityResultKind, value));
  // The 37 bytes compared below are 8 up to the text header, 1 for that header, 23 for the kind, 1
  // for the map header, 1 for the key's header and 3 for "key".
  const std::string bytes = dir.read("cache/views/k/value.tarvixb");
  // Magic, a text of 23 bytes with the kind, a map of two entries opening with "key".
  EXPECT_EQ(hex(bytes.substr(0, 37)), hex(std::string("ZUZIROV\x01\x77reproducibility-density\xa2\x63key", 37)));
  // 0.5 fits a half-width float, 0.1 needs the double width.
  const std::string axes = "6c617869735f6d696e696d756d f93800 6c617869735f6d6178696d756d fb3fb999999999999a";
  // Searched for instead of compared at an offset, as other members come before the axes. In the
  // half-width form 3800 the exponent bits are 14, less a bias of 15, which gives 2^-1 = 0.5.
  // Passing the text through unhex and hex gives it the same spelling as the file's bytes.
  EXPECT_NE(hex(bytes).find(hex(testing::unhex(axes))), std::string::npos);
  // Equality here needs both axes back exactly, so the choice of width must lose nothing.
  EXPECT_EQ(core::read_reproducibility_density_result(platform::Location::outside(target)), value);
}

}  // namespace
}  // namespace metadata_files_test
}  // namespace tarvix::project
