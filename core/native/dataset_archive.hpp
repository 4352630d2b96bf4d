// The archive of one StoredDataset inside a dataset cache: the writer lays every text, list and record
// out before the record that refers to it and closes the file with the 264-byte root; the check
// walks the root and everything it refers to in that same order, in place; the conversion copies a
// checked archive into owned records.
// The check and the outline also walk a file through bounded windows, for a caller that checks a
// cache without holding it.
// Thread-safety: each call reads only its arguments. The writer renders the file's blocks, and the
// conversion the plates, on the worker pool the caller runs in; both return once all are done. The
// writer holds two waves of blocks (8 MiB) at most besides the dataset's layout.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/archive.hpp"
#include "platform/core_error.hpp"
#include "platform/file_windows.hpp"

namespace tarvix::core {

inline constexpr std::uint64_t kDatasetRootWidth = 264;

// Writes the archive through `sink`, whose next byte lies at file offset `start`, and tells whether it
// succeeded. The whole archive is laid out before the first byte reaches the sink: a text of 2^30
// bytes or more, a text or plate source path that is not valid UTF-8, a list or import limit above
// 2^32 - 1 or an offset beyond 32 bits fails it with nothing written. A failed write of the sink
// leaves an unknown prefix written. The bytes do not depend on the number of threads.
bool write_dataset_archive(platform::ByteSink& sink, std::uint64_t start, const StoredDataset& stored);

// The same archive rendered whole into one buffer, for a caller that writes it later or elsewhere: the
// first `start` bytes are left for the caller, the archive follows. Fails as the writer does, with
// nothing rendered; the bytes are those the writer gives, whatever the number of threads. Holds the
// whole file in memory besides the dataset.
std::optional<platform::AlignedBuffer> render_dataset_archive(std::uint64_t start, const StoredDataset& stored);

// Whether the archive after the `header` bytes of `file` passes every check.
bool check_dataset_archive(std::span<const std::uint8_t> file, std::uint64_t header);
// The same check of a file read through bounded windows: the same verdict for the same bytes.
bool check_dataset_archive(platform::FileWindows& file, std::uint64_t header);

// What a bounded check keeps of a dataset: its stage, profile, provenance, phenotype and plate keys.
struct DatasetOutline {
  bool normalized = false;
  AnalysisProfile profile = AnalysisProfile::quorvane_compatible_v1;
  ArtifactProvenance provenance;
  std::string phenotype;
  std::vector<PlateKey> plate_keys;  // in archive order
};
// Meets each plate of an outline's walk once the plate passed its checks, with the file position of its
// values (8 bytes each, little-endian, NaN where absent); the plate lives for the call only.
using CheckedPlateVisitor = std::function<void(const Plate& plate, std::uint64_t values_position)>;
// The outline of an archive that passed check_dataset_archive, after the checks a read applies to the
// record it converts (its provenance, then its data, plate by plate); the first failure is the one
// such a read gives. One plate is converted at a time, shown to `visit` and dropped before the next.
Result<DatasetOutline> outline_checked_dataset_archive(platform::FileWindows& file,
                                                       const CheckedPlateVisitor& visit = {});

// The owned record of an archive that passed check_dataset_archive, the plates in archive order.
StoredDataset convert_dataset_archive(std::span<const std::uint8_t> file);

}  // namespace tarvix::core
