#include "project/read_model/view_cache.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "core/analysis/hashing.hpp"
#include "core/native/dataset_cache.hpp"
#include "core/native/result_file.hpp"
#include "platform/file_read.hpp"
#include "platform/io_stream.hpp"
#include "platform/json_reader.hpp"
#include "platform/project_door.hpp"
#include "platform/sha256.hpp"
#include "project/persistence/metadata_files.hpp"
#include "project/read_model/reproducibility_density.hpp"

namespace tarvix::project {
namespace {

constexpr std::string_view kCacheDomain = "tarvix-project-cache-v1";
constexpr std::string_view kDensityViewName = "reproducibility-density";
constexpr std::uint32_t kDensityViewFormatVersion = 1;
// Far above the value file of the largest grid (two 128 x 128 count lists); a larger file is no hit.
constexpr std::size_t kMaxValueFileBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxEntryFileBytes = 64 * 1024;

// Whether no folder from the root's ".tarvix" down to the slot is a symbolic link: one on the way means
// the slot is neither read nor written. Anything else there than a folder fails the read and the write.
bool slot_path_is_safe(const platform::OpenFolder& root) {
  const auto destination =
      platform::where_place_leads(root / reproducibility_density_cache_slot(), platform::LinksOnTheWay::refused);
  return destination && !destination->leading_out;
}

std::optional<Entry> read_entry(const platform::Location& path) {
  const auto text = platform::read_regular_file_bounded(path, kMaxEntryFileBytes);
  if (!text) return std::nullopt;
  const auto parsed = platform::parse_json_value(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<std::string> key;
  std::optional<std::string> value_hash;
  for (const auto& [name, value] : std::get<platform::JsonObject>(parsed->data)) {
    std::optional<std::string>* field = name == "key" ? &key : name == "value_hash" ? &value_hash : nullptr;
    if (field == nullptr) continue;
    if (field->has_value() || !value.is_string()) return std::nullopt;
    *field = std::get<std::string>(value.data);
  }
  if (!key || !value_hash) return std::nullopt;
  return Entry{*std::move(key), *std::move(value_hash)};
}

// A stored density answers a request only with its own branch and the requested grid, so that no
// reader of the view indexes past its counts.
bool density_matches(const core::ReproducibilityDensity& density, Branch branch, std::uint64_t bins) {
  return density.branch == branch && density.bins == bins && density.counts.size() == bins * bins;
}

// The stored view for key, or nothing on any failure to find, read, match or decode it.
std::optional<core::ReproducibilityDensityView> read_stored_view(const platform::Location& slot,
                                                                 const std::string& key, std::uint64_t bins) {
  const std::optional<Entry> entry = read_entry(slot / "entry.json");
  if (!entry || entry->key != key) return std::nullopt;
  const auto bytes = platform::read_regular_file_bounded((slot / "value.tarvixb"), kMaxValueFileBytes);
  if (!bytes || platform::sha256_hex(*bytes) != entry->value_hash) return std::nullopt;
  platform::MemorySource source(std::string_view{*bytes});
  auto stored = core::read_result<core::CachedViewValue>(source, core::kReproducibilityDensityResultKind,
                                                         core::decode_reproducibility_density_payload);
  if (!stored || stored->key != key) return std::nullopt;
  if (!density_matches(stored->value.original, Branch::original, bins) ||
      !density_matches(stored->value.curated, Branch::curated, bins))
    return std::nullopt;
  return std::move(stored->value);
}

// Value file, then its hash, then the entry, so that an entry never describes a value that was not
// completely written. Any failure leaves the slot stale at worst and is not reported.
void store_view(const platform::Location& slot, const std::string& key, core::ReproducibilityDensityView view) {
  view.revision.clear();
  const platform::Location value_path = slot / "value.tarvixb";
  if (!core::write_reproducibility_density_result(value_path, core::kReproducibilityDensityResultKind,
                                                  core::CachedViewValue{key, std::move(view)}))
    return;
  const auto value_hash = core::hash_file_sha256(value_path);
  if (!value_hash) return;
  (void)write_view_cache_entry(slot / "entry.json", Entry{key, *value_hash});
}

}  // namespace

CacheView reproducibility_density_cache_view(const platform::OpenFolder& root) {
  return CacheView{root,
                   {ArtifactId{ArtifactKind::ReproducibilityFile}, ArtifactId{ArtifactKind::NormalizedCache, Branch::original},
                    ArtifactId{ArtifactKind::NormalizedCache, Branch::curated}}};
}

Result<platform::Location> resolve_cache_view_record(const CacheView& view, ArtifactId id) {
  if (std::find(view.declared.begin(), view.declared.end(), id) == view.declared.end())
    return std::unexpected(CoreError::internal_invariant("cache view read an undeclared project record"));
  return registered_artifact_path(view.root, id);
}

Result<std::string> compute_view_source_identity(const CacheView& view) {
  platform::Sha256Hasher hasher;
  for (const ArtifactId id : view.declared) {
    const auto path = TARVIX_TRY(resolve_cache_view_record(view, id));
    const std::string file_hash = TARVIX_TRY(core::hash_file_sha256(path));
    hasher.update(lookup_registered_artifact(id).path);
    hasher.update(std::string_view("\0", 1));
    hasher.update(file_hash);
    hasher.update(std::string_view("\0", 1));
  }
  return platform::to_hex(hasher.finish());
}

std::string reproducibility_density_cache_key(const std::string& source_identity, std::uint64_t bins) {
  platform::Sha256Hasher hasher;
  hasher.update(kCacheDomain);
  hasher.update(std::string_view("\0", 1));
  hasher.update(kDensityViewName);
  hasher.update_little_endian(kDensityViewFormatVersion, 4);
  hasher.update(source_identity);
  hasher.update_little_endian(bins, 8);
  return platform::to_hex(hasher.finish());
}

Result<core::ReproducibilityDensityView> query_cached_reproducibility_density(const platform::OpenFolder& root,
                                                                               std::uint64_t bins,
                                                                               const std::string& revision) {
  const CacheView view = reproducibility_density_cache_view(root);
  const std::string before = TARVIX_TRY(compute_view_source_identity(view));
  const std::string key = reproducibility_density_cache_key(before, bins);
  const platform::Location slot = root / reproducibility_density_cache_slot();
  const bool slot_usable = slot_path_is_safe(root);

  if (slot_usable) {
    if (auto stored = read_stored_view(slot, key, bins)) {
      const std::string after = TARVIX_TRY(compute_view_source_identity(view));
      if (after == before) {
        stored->revision = revision;
        return *std::move(stored);
      }
    }
  }

  core::ReproducibilityDensityView derived = TARVIX_TRY(derive_reproducibility_density(view, bins));
  const std::string after = TARVIX_TRY(compute_view_source_identity(view));
  if (after != before)
    return std::unexpected(
        CoreError::invalid_configuration("project records changed while deriving a cached view; retry the query"));
  // The folders are looked at again right before writing, so that a link placed meanwhile is not
  // written through either.
  if (slot_usable && slot_path_is_safe(root)) store_view(slot, key, derived);
  derived.revision = revision;
  return derived;
}

}  // namespace tarvix::project
