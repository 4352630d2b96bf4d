/*
 * Turns records into JSON text in memory and only then hands the whole text to the atomic file
 * writer, so a half-rendered record never reaches the disk. Stage metadata passes through the
 * canonical renderer, while a cache entry is spelled out key by key.
 */
#include "project/persistence/metadata_files.hpp"

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/open_folder.hpp"
#include "project/persistence/canonical_json.hpp"

namespace tarvix::project {

Result<void> write_stage_metadata_json(const platform::Location& target, bool replace,
                                       const platform::JsonValue& value) {
  return write_stage_metadata_text(target, replace, stage_metadata_text(value));
}

std::string stage_metadata_text(const platform::JsonValue& value) { return canonical_json_text(value); }

Result<void> write_stage_metadata_text(const platform::Location& target, bool replace, const std::string& text) {
  const auto existing = replace ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse;
  // The true asks for the write to survive a crash, which the cache entry below does without.
  return platform::write_whole_file(target, text, {existing, true});
}

Result<void> write_view_cache_entry(const platform::Location& target, const Entry& entry) {
  platform::JsonWriter writer({platform::JsonLayout::compact, JsonNumberStyle::generic});
  writer.begin_object();
  // The keys go out in byte order, as canonical stage metadata has them.
  writer.key("key");
  writer.string(entry.key);
  writer.key("value_hash");
  writer.string(entry.value_hash);
  writer.end_object();
  // A cache entry is only an optimisation: losing it in a crash costs a recomputation, not data.
  return platform::write_whole_file(target, writer.take_document(), {platform::ExistingTarget::replace, false});
}

}  // namespace tarvix::project
