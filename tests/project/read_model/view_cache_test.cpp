/*
 * Checks the one-slot disk cache of the reproducibility density view. A query hashes three project
 * records into a source identity, combines that with view name, version and bin count into a key,
 * and answers from the slot only if entry and value agree with it; otherwise it derives the view
 * and tries to store it. The fixture builds a project on disk, and several tests plant an altered
 * view in the slot to tell a cached answer from a fresh derivation. Trouble with the slot must not
 * fail a query, while trouble with the records must.
 */
#include "project/read_model/view_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/analysis/hashing.hpp"
#include "core/native/dataset_cache.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/metadata_files.hpp"
#include "project/read_model/reproducibility_density.hpp"
#include "tests/core/score/score_fixtures.hpp"
#include "tests/support/opened_project.hpp"
#include "tests/support/scratch_dir.hpp"

namespace tarvix::project {
namespace view_cache_test {
namespace {

namespace fs = std::filesystem;
using testing::make_dataset;

// Returns an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison. Binary mode keeps the bytes exact for hashing.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The second replicate swaps the last two values, so the plain correlation of the pair is 0.5 at
// each scale used here, not the 0.25 stored in the fixture's result record. Changing the scale
// changes the stored values and with them the file hash.
core::NormalizedDataset replicate_pair(double scale) {
  return make_dataset({{"c", std::nullopt, "P1", "b1", "A", 1, 3, {1 * scale, 2 * scale, 3 * scale}},
                       {"c", std::nullopt, "P1", "b1", "B", 1, 3, {1 * scale, 3 * scale, 2 * scale}}});
}

// A project root holding just the three records the density view reads.
class DensityProject {
 public:
  DensityProject() {
    core::ReproducibilityResult result;
    result.before.observation_count = 3;
    result.after.observation_count = 2;
    result.after.pearson_r = 0.25;
    EXPECT_TRUE(core::write_reproducibility_result_file(platform::Location::outside(root() / "qc/reproducibility.tarvixb"), result, false));
    write_dataset("original", replicate_pair(1.0));
    write_dataset("curated", replicate_pair(0.5));
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path slot() const { return root() / reproducibility_density_cache_slot(); }

  void write_dataset(const std::string& branch, core::NormalizedDataset dataset) {
    const fs::path path = root() / "artifacts" / (branch + "-normalized.tarvix");
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(core::write_dataset_cache(
        platform::Location::outside(path.string()), core::build_normalized_stored_dataset(std::move(dataset), core::ArtifactProvenance{}), true));
  }

  // Goes through the cache, unlike derived(). A failed query is reported and yields an empty view,
  // so callers go on without reading an absent value.
  core::ReproducibilityDensityView query(std::uint64_t bins = 32, const std::string& revision = "rev") const {
    auto view = query_cached_reproducibility_density(tarvix::testing::opened_root(root()), bins, revision);
    EXPECT_TRUE(view) << view.error().message();
    return view.value_or(core::ReproducibilityDensityView{});
  }

  // The reference answer: the same records derived with no look at the slot. The derivation takes
  // no revision, so it is filled in afterwards.
  core::ReproducibilityDensityView derived(std::uint64_t bins = 32, const std::string& revision = "rev") const {
    auto view = derive_reproducibility_density(reproducibility_density_cache_view(tarvix::testing::opened_root(root())), bins);
    EXPECT_TRUE(view) << view.error().message();
    view->revision = revision;
    return *view;
  }

  std::string key(std::uint64_t bins) const {
    const auto identity = compute_view_source_identity(reproducibility_density_cache_view(tarvix::testing::opened_root(root())));
    EXPECT_TRUE(identity);
    return reproducibility_density_cache_key(identity.value_or(""), bins);
  }

  // Whether the slot holds a complete store of the current records' view with this grid.
  void expect_slot_holds(std::uint64_t bins) const {
    const std::string value = file_bytes(slot() / "value.tarvixb");
    EXPECT_EQ(file_bytes(slot() / "entry.json"),
              "{\"key\":\"" + key(bins) + "\",\"value_hash\":\"" + platform::sha256_hex(value) + "\"}");
    const auto stored = core::read_reproducibility_density_result(platform::Location::outside(slot() / "value.tarvixb"));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->key, key(bins));
    EXPECT_EQ(stored->value, derived(bins, ""));  // stored without a revision
  }

  // Replaces the slot with a complete store of `view` under the current key, as a cache writer would.
  void plant(core::ReproducibilityDensityView view, std::uint64_t bins) const {
    ASSERT_TRUE(core::write_reproducibility_density_result(platform::Location::outside(slot() / "value.tarvixb"),
                                                           core::kReproducibilityDensityResultKind,
                                                           core::CachedViewValue{key(bins), std::move(view)}));
    // The value must be on disk first, as the entry records the hash of its finished file. With
    // key, kind and hash all in agreement, only the content of the view itself can still be
    // refused.
    const auto hash = core::hash_file_sha256(platform::Location::outside(slot() / "value.tarvixb"));
    ASSERT_TRUE(hash);
    ASSERT_TRUE(write_view_cache_entry(platform::Location::outside(slot() / "entry.json"), Entry{key(bins), *hash}));
  }

 private:
  testing::ScratchDir dir_;
};

// A view no derivation gives, so an answer equal to it can only come from the slot.
core::ReproducibilityDensityView marked(const core::ReproducibilityDensityView& view) {
  core::ReproducibilityDensityView copy = view;
  copy.revision.clear();
  copy.original.counts.front() += 1000;
  return copy;
}

TEST(ViewCache, KeyCoversDomainViewVersionSourceAndBins) {
  const std::string identity(64, 'a');
  // The hashed bytes start with 23 of domain text, a NUL, 23 of view name and 4 of version, 51 in
  // total. The numbers pass their length explicitly, since a string built from a literal alone
  // would stop at its first zero byte. The bin count takes 8 bytes, lowest first, so 32 is 0x20
  // and seven zeros.
  std::string fed = std::string("tarvix-project-cache-v1") + '\0' + "reproducibility-density";
  fed += std::string("\x01\x00\x00\x00", 4);
  ASSERT_EQ(fed.size(), 51u);
  fed += identity;
  fed += std::string("\x20\x00\x00\x00\x00\x00\x00\x00", 8);
  EXPECT_EQ(reproducibility_density_cache_key(identity, 32), platform::sha256_hex(fed));
}

TEST(ViewCache, SourceIdentityHashesEachDeclaredRecordByPathAndContent) {
  DensityProject project;
  const CacheView view = reproducibility_density_cache_view(tarvix::testing::opened_root(project.root()));
  // Each record adds its path, a NUL, the hex digest of its content and another NUL. The order of
  // the list matters, since another order gives another hash.
  std::string fed;
  for (const char* path : {"qc/reproducibility.tarvixb", "artifacts/original-normalized.tarvix",
                           "artifacts/curated-normalized.tarvix"}) {
    fed += std::string(path) + '\0' + platform::sha256_hex(file_bytes(project.root() / path)) + '\0';
  }
  EXPECT_EQ(compute_view_source_identity(view), platform::sha256_hex(fed));

  // A view may read just the records it declares, because a change in any other record would not
  // alter the key and a stale answer could be served.
  const auto undeclared = resolve_cache_view_record(view, ArtifactId{ArtifactKind::QcSummary, Branch::curated});
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().message(), "internal invariant failed: cache view read an undeclared project record");
}

TEST(ViewCache, FirstQueryStoresTheViewAndTheNextAnswersFromTheSlot) {
  DensityProject project;
  const auto first = project.query(32, "rev-1");
  EXPECT_EQ(first, project.derived(32, "rev-1"));
  EXPECT_EQ(first.axis_maximum, 3.0);
  EXPECT_EQ(first.curated.statistics.pearson_r, 0.25);
  project.expect_slot_holds(32);

  project.plant(marked(first), 32);
  auto expected = marked(first);
  expected.revision = "rev-2";
  EXPECT_EQ(project.query(32, "rev-2"), expected);  // the answer carries the current revision

  // Rewriting a record with the same bytes keeps the hit; other bytes miss and replace the slot.
  project.write_dataset("curated", replicate_pair(0.5));
  EXPECT_EQ(project.query(32, "rev-2"), expected);
  // Scale 0.25 changes the curated file's hash and so the key; the marked view is left behind and
  // the plain derivation comes back.
  project.write_dataset("curated", replicate_pair(0.25));
  EXPECT_EQ(project.query(32), project.derived(32));
  project.expect_slot_holds(32);
}

TEST(ViewCache, AnotherBinCountMissesAndReplacesTheSlot) {
  DensityProject project;
  project.query(32);
  // There is one slot for the view, not one per bin count, so storing 64 bins drops the 32-bin
  // view.
  project.plant(marked(project.derived(32)), 32);
  EXPECT_EQ(project.query(64), project.derived(64));
  project.expect_slot_holds(64);
  EXPECT_EQ(project.query(32), project.derived(32));  // going back misses again
  project.expect_slot_holds(32);
}

TEST(ViewCache, DamagedSlotsMissAndAreRewritten) {
  // Where the stored value stays intact, query() would return the right view even from a wrongly
  // accepted slot; there the check on the rewritten slot shows the miss. The cases that use
  // marked() show it in the answer as well.
  const struct {
    const char* name;
    void (*damage)(const DensityProject&);
  } cases[] = {
      {"truncated value", [](const DensityProject& p) {
         const std::string value = file_bytes(p.slot() / "value.tarvixb");
         put_file(p.slot() / "value.tarvixb", value.substr(0, value.size() / 2));
       }},
      {"entry with another key", [](const DensityProject& p) {
         const std::string value = file_bytes(p.slot() / "value.tarvixb");
         ASSERT_TRUE(write_view_cache_entry(platform::Location::outside(p.slot() / "entry.json"),
                                            Entry{std::string(64, '0'), platform::sha256_hex(value)}));
       }},
      {"entry not an object", [](const DensityProject& p) { put_file(p.slot() / "entry.json", "[1]"); }},
      {"entry with trailing text", [](const DensityProject& p) {
         put_file(p.slot() / "entry.json", file_bytes(p.slot() / "entry.json") + " x");
       }},
      {"entry without value hash", [](const DensityProject& p) {
         put_file(p.slot() / "entry.json", "{\"key\":\"" + p.key(32) + "\"}");
       }},
      {"entry missing", [](const DensityProject& p) { fs::remove(p.slot() / "entry.json"); }},
      {"value of another kind", [](const DensityProject& p) {
         const fs::path value = p.slot() / "value.tarvixb";
         ASSERT_TRUE(core::write_reproducibility_density_result(platform::Location::outside(value), "reproducibility",
                                                                core::CachedViewValue{p.key(32), marked(p.derived())}));
         const auto hash = core::hash_file_sha256(platform::Location::outside(value));
         ASSERT_TRUE(write_view_cache_entry(platform::Location::outside(p.slot() / "entry.json"), Entry{p.key(32), *hash}));
       }},
      {"value under another key", [](const DensityProject& p) {
         // The hash matches the file and the entry holds the current key, so the mismatch lies
         // just in the key inside the value.
         const fs::path value = p.slot() / "value.tarvixb";
         ASSERT_TRUE(core::write_reproducibility_density_result(
             platform::Location::outside(value), core::kReproducibilityDensityResultKind, core::CachedViewValue{p.key(64), marked(p.derived())}));
         const auto hash = core::hash_file_sha256(platform::Location::outside(value));
         ASSERT_TRUE(write_view_cache_entry(platform::Location::outside(p.slot() / "entry.json"), Entry{p.key(32), *hash}));
       }},
      {"value with fewer cells than the grid", [](const DensityProject& p) {
         // Kind, key and hash all fit from here on, so the view itself has to be compared with the
         // requested grid and branches.
         auto view = marked(p.derived());
         view.curated.counts.pop_back();
         p.plant(view, 32);
       }},
      {"value with another grid", [](const DensityProject& p) { p.plant(marked(p.derived(16)), 32); }},
      {"value with swapped branches", [](const DensityProject& p) {
         auto view = marked(p.derived());
         std::swap(view.original, view.curated);
         p.plant(view, 32);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DensityProject project;
    project.query();
    c.damage(project);
    EXPECT_EQ(project.query(), project.derived());
    project.expect_slot_holds(32);
  }
}

TEST(ViewCache, UnwritableSlotStillAnswers) {
  DensityProject project;
  const fs::path cache = project.root() / ".tarvix/cache";
  fs::create_directories(cache);
  // Without write permission the slot cannot be created, but a privileged user gets past this, so
  // a second obstacle follows. The permissions are restored in between so that the folder can be
  // changed and removed again.
  fs::permissions(cache, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(project.query(), project.derived());
  EXPECT_EQ(project.query(), project.derived());
  fs::permissions(cache, fs::perms::owner_all);

  // A folder where the value file belongs refuses every write, whoever runs the test.
  fs::remove_all(project.slot());
  fs::create_directories(project.slot() / "value.tarvixb");
  EXPECT_EQ(project.query(), project.derived());
  // When the value cannot be stored, no entry is written either, so nothing points at a value that
  // is not there.
  EXPECT_FALSE(fs::exists(project.slot() / "entry.json"));
}

TEST(ViewCache, SlotBehindASymbolicLinkIsNeitherReadNorWritten) {
  for (const char* linked : {".tarvix", ".tarvix/cache", ".tarvix/cache/reproducibility-density"}) {
    SCOPED_TRACE(linked);
    DensityProject project;
    project.query();
    project.plant(marked(project.derived()), 32);
    // The complete slot moves elsewhere and is reached through a link at one level.
    const fs::path elsewhere = project.root() / "elsewhere";
    fs::rename(project.root() / linked, elsewhere);
    fs::create_symlink(elsewhere, project.root() / linked);
    const std::string planted_value = file_bytes(project.slot() / "value.tarvixb");

    // Asking for 64 bins would overwrite the slot if writes followed the link; asking for 32 would
    // return the planted counts if reads did.
    EXPECT_EQ(project.query(64), project.derived(64));
    EXPECT_EQ(project.query(32), project.derived(32));  // the planted view is not taken
    EXPECT_EQ(file_bytes(project.slot() / "value.tarvixb"), planted_value);
  }
}

TEST(ViewCache, UnreadableRecordFailsBeforeTheSlotIsConsulted) {
  DensityProject project;
  project.query();
  // The slot still holds a complete answer, but its key cannot be computed without hashing this
  // record, so the query fails instead of serving it.
  fs::remove(project.root() / "artifacts/original-normalized.tarvix");
  const auto view = query_cached_reproducibility_density(tarvix::testing::opened_root(project.root()), 32, "rev");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind(), ErrorKind::Io);
}

TEST(ViewCache, DerivationFailureStoresNothing) {
  DensityProject project;
  // The replaced record can still be hashed, so the failure comes from decoding it during
  // derivation, after the slot lookup.
  put_file(project.root() / "qc/reproducibility.tarvixb", "ZUZIROV");
  const auto view = query_cached_reproducibility_density(tarvix::testing::opened_root(project.root()), 32, "rev");
  ASSERT_FALSE(view);
  EXPECT_FALSE(fs::exists(project.slot()));
}

}  // namespace
}  // namespace view_cache_test
}  // namespace tarvix::project
