// A stage's metadata file and the entry file of a cached view, each one compact JSON text with
// nothing after it, written through an 8 KiB buffer by the atomic write: a temporary file beside the
// target, flushed to disk and renamed onto it, the parent folder created with its missing ancestors.
// On any failure the temporary file is gone and the target keeps its previous content.
// The view's value file is core::write_reproducibility_density_result
// (core/reproducibility/reproducibility_result_file).
// Thread-safety: stateless; each call owns its temporary file. Two writes of one cache entry do not
// corrupt it: the last rename wins.
#pragma once

#include <filesystem>
#include <string>

#include "platform/core_error.hpp"
#include "platform/json_value.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::project {

// The entry file of a cached view: the view-cache key and the SHA-256 of the value file's bytes.
struct Entry {
  std::string key;
  std::string value_hash;  // 64 lower-case hexadecimal digits, as the caller computed them

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Writes the value with its object keys sorted by bytes at every depth. Without `replace` an existing
// target (anything whose metadata can be read) fails with CoreError::Io "output exists" at the target
// before anything is created, and the rename refuses a target that appeared meanwhile.
Result<void> write_stage_metadata_json(const platform::Location& target, bool replace,
                                       const platform::JsonValue& value);
// The same in two steps: the text, which takes long for a large value and touches no file, and its
// writing.
std::string stage_metadata_text(const platform::JsonValue& value);
Result<void> write_stage_metadata_text(const platform::Location& target, bool replace, const std::string& text);

// {"key":...,"value_hash":...}, always replacing what is there.
Result<void> write_view_cache_entry(const platform::Location& target, const Entry& entry);

}  // namespace tarvix::project
