// The readable file form of a stored dataset: one compact JSON object tagged by "stage", written as a
// stream in field order and read back whole (the top-level object is held in memory, then the stage's
// record is built from it). Also the JSON form of the artifact provenance the dataset carries.
// Thread-safety: stateless functions; each call owns its reader or writer, so calls on different
// streams may run at once.
#pragma once

#include <string>

#include "core/stored_dataset/provenance.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"
#include "platform/json_record.hpp"
#include "platform/json_writer.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

// Reads the whole input as one stored dataset; only whitespace may follow it. Every failure is
// Serialization. Failures of the text itself and of the "stage" tag carry " at line L column C";
// failures met while the stage's record is built from the object already read carry no position.
// Nothing is validated: the analyses that receive the dataset do that.
Result<StoredDataset> read_stored_dataset_json(platform::ByteSource& input);

// Writes the compact JSON text, with nothing after the closing brace. A present value that is not
// finite is written as null; a plate source path that is not UTF-8 fails the write.
Result<void> write_stored_dataset_json(platform::ByteSink& sink, const StoredDataset& stored);
// The same document through the atomic write: an existing target is refused with "output exists"
// unless `replace`; on any failure the target stays as it was.
Result<void> write_stored_dataset_json(const platform::Location& target, const StoredDataset& stored, bool replace);

// The artifact provenance in object or array form, its nested records likewise.
platform::JsonResult<ArtifactProvenance> read_artifact_provenance(platform::ValueSource& source);
// All four keys in field order, an absent hash or external record as null.
void write_artifact_provenance(platform::JsonWriter& writer, const ArtifactProvenance& provenance);

}  // namespace tarvix::core
