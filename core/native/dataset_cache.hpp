// The dataset cache ".tarvix": the native file of one StoredDataset, a 16-byte header ("TARVIX", 0,
// version 4, eight zero bytes) followed by the dataset's zero-copy archive. The writer validates the
// record, then streams the archive through the atomic write; the reader checks the header, reads the
// whole file into one aligned buffer, checks every byte in place, converts the archive into owned
// records and applies the provenance and dataset rules. Stage readers require one variant.
// Thread-safety: every call shares nothing and returns when done; events go to the sink on the calling
// thread. Reading, writing and decoding spread their work over the worker pool the caller runs in. The
// cancellation flag may be raised from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/domain/event.hpp"
#include "core/native/dataset_archive.hpp"
#include "core/stored_dataset/stored_dataset.hpp"
#include "platform/archive.hpp"
#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/open_folder.hpp"
#include "platform/sha256.hpp"

namespace tarvix::core {

inline constexpr std::size_t kDatasetCacheHeaderSize = 16;

// Writes `stored` to `target`; an existing target is refused with "output exists" unless `replace`.
// The external provenance and the dataset's data are checked before anything on disk is touched.
// Sends no events.
Result<void> write_dataset_cache(const platform::Location& target, const StoredDataset& stored, bool replace);
// Takes the dataset over, so a caller done with it spares a copy of the whole screen.
Result<void> write_imported_dataset_cache(const platform::Location& target, ImportedDataset dataset,
                                          AnalysisProfile profile, std::optional<RoroConfig> import_configuration,
                                          ArtifactProvenance provenance, bool replace);
// The writers above, giving the SHA-256 (64 lower-case hexadecimal digits) of the file they committed,
// taken from the bytes as they were written.
Result<std::string> write_hashed_dataset_cache(const platform::Location& target, const StoredDataset& stored, bool replace);
Result<std::string> write_hashed_imported_dataset_cache(const platform::Location& target, ImportedDataset dataset,
                                                        AnalysisProfile profile,
                                                        std::optional<RoroConfig> import_configuration,
                                                        ArtifactProvenance provenance, bool replace);

// A cache made ready to be written later, on another thread if need be: its temporary file is created
// and every byte rendered into memory, so the dataset it was made from may be changed or dropped
// before the write. Dropping it unwritten discards the temporary file.
struct RenderedDatasetCache {
  platform::AtomicFile file;
  platform::AlignedBuffer bytes;
};
// The checks of write_dataset_cache and the refusal of an existing target, in its order, then the
// rendering; nothing is written to the file yet. Holds the whole file in memory.
Result<RenderedDatasetCache> render_dataset_cache(const platform::Location& target, const StoredDataset& stored,
                                                  bool replace);
// Writes the rendered bytes and renames the file onto its target; gives their SHA-256 (64 lower-case
// hexadecimal digits), taken while they are written. A failure leaves the target as it was.
Result<std::string> write_rendered_dataset_cache(RenderedDatasetCache cache);

// Reads a cache of either variant, reporting `read_cache` (bytes, by the 8 MiB) and `decode_cache`.
Result<StoredDataset> read_dataset_cache_with_progress(const platform::Location& path, const AnalysisContext& context);
// The dataset of an imported cache; a normalized one fails with CoreError::InvalidConfiguration.
Result<ImportedDataset> read_imported_dataset_cache_with_progress(const platform::Location& path,
                                                                  const AnalysisContext& context);
// The dataset of a normalized cache; an imported one fails with CoreError::InvalidConfiguration.
Result<NormalizedDataset> read_normalized_dataset_cache_with_progress(const platform::Location& path,
                                                                      const AnalysisContext& context);
// The readers above, with the SHA-256 (64 lower-case hexadecimal digits) of the very bytes that were
// decoded, for a stage that records the hash of what it read without reading the file again.
template <typename Dataset>
struct HashedDataset {
  Dataset dataset;
  std::string file_hash;
  platform::OpenedFileStamp opened;  // of the descriptor the bytes were read through
};
using HashedNormalizedDataset = HashedDataset<NormalizedDataset>;
using HashedImportedDataset = HashedDataset<ImportedDataset>;
Result<HashedNormalizedDataset> read_hashed_normalized_dataset_cache_with_progress(const platform::Location& path,
                                                                                   const AnalysisContext& context);
Result<HashedImportedDataset> read_hashed_imported_dataset_cache_with_progress(const platform::Location& path,
                                                                               const AnalysisContext& context);

// The same, never cancelled and without events.
Result<StoredDataset> read_dataset_cache(const platform::Location& path);
// The stage checks of the readers above: the imported or normalized variant, else the reader's
// CoreError::InvalidConfiguration.
Result<StoredDataset::Imported> take_imported_cache_stage(StoredDataset stored);
Result<NormalizedDataset> take_normalized_cache_stage(StoredDataset stored);
// A cache already read whole (for callers that hash the very bytes they decode), checked like a read.
Result<StoredDataset> decode_dataset_cache_bytes(std::span<const std::uint8_t> file);
Result<ImportedDataset> read_imported_dataset_cache(const platform::Location& path);
Result<NormalizedDataset> read_normalized_dataset_cache(const platform::Location& path);

// Reads a cache through bounded windows and checks it as the readers above do, without holding the
// dataset or the file whole: the same bytes fail with the same error (read failures first, as a read
// of the whole file meets them first). Gives what the check kept of the dataset. Never cancelled and
// without events; runs on the calling thread.
Result<DatasetOutline> check_dataset_cache(const platform::Location& path);
// The same, requiring the imported or the normalized stage with the stage readers' errors.
Result<DatasetOutline> check_imported_dataset_cache(const platform::Location& path);
Result<DatasetOutline> check_normalized_dataset_cache(const platform::Location& path);

// A cache checked as check_dataset_cache checks it and kept open, for a reader that comes back to its
// plates' values after the check: they are read through bounded windows of the same descriptor, so
// they are the bytes that were checked, and the dataset is never held whole. Belongs to one thread.
class CheckedDatasetCache {
 public:
  // `visit` meets each plate once it passed its checks. Fails as check_dataset_cache fails.
  static Result<std::unique_ptr<CheckedDatasetCache>> open(const platform::Location& path,
                                                           const CheckedPlateVisitor& visit);
  // The same, requiring the normalized stage as check_normalized_dataset_cache does.
  static Result<std::unique_ptr<CheckedDatasetCache>> open_normalized(const platform::Location& path,
                                                                      const CheckedPlateVisitor& visit);

  DatasetOutline take_outline() { return std::move(outline_); }
  // As many values as `values` holds from `position`, which a visitor was given, raw: NaN where a value
  // is absent. A failed read fails as check_dataset_cache names it.
  Result<void> read_values(std::uint64_t position, std::span<double> values);
  // Gives the windows' memory back while the cache waits; the next read fills them again.
  void rest();

 private:
  CheckedDatasetCache(const platform::Location& path, platform::InputFile file);

  platform::Location path_;
  platform::InputFile file_;
  std::optional<platform::FileWindows> windows_;  // over file_
  DatasetOutline outline_;
};

// Refuses what is not a cache of the reader's kind, given the file's first bytes (up to the 16 of a
// header; fewer when the file is shorter).
using CacheHeaderCheck = Result<void> (*)(std::span<const std::uint8_t> header);
// The dataset cache's check: its version messages, or "not a Tarvix dataset cache ...".
Result<void> check_dataset_cache_header(std::span<const std::uint8_t> header);

// The whole file in one buffer aligned to 16 bytes, reporting `read_cache` with the file length as
// total. A regular file only; its header is checked with `check_header` before the buffer is taken,
// so a file of another kind fails at once whatever its size. A file that grows while read fails with
// CoreError::Io, one that shrinks with CoreError::Metadata, both "cache changed size while reading".
Result<platform::AlignedBuffer> read_cache_file_aligned(const platform::Location& path, const AnalysisContext& context,
                                                       CacheHeaderCheck check_header);

// A cache file read whole, its SHA-256 taken on a thread of its own while the reading goes on, so it is
// ready about when the last byte is: decode `file` meanwhile, then ask for file_hash().
// Lifetimes: the hashing is stopped before the buffer goes (the members' order sees to it).
struct HashedCacheFile {
  platform::AlignedBuffer file;
  std::unique_ptr<platform::BackgroundSha256> hashing;  // none: hashed by file_hash itself
  platform::OpenedFileStamp opened;                     // of the descriptor the bytes were read through

  // The 64 lower-case hexadecimal digits of the file's SHA-256. Call once.
  std::string file_hash();
};
// When the hashing begins: with the read, so the hash is ready soon after the last byte; or once the
// whole file is in, for a caller that waits for the hash only after more work, which the hashing then
// runs beside instead of taking memory bandwidth from the read.
enum class HashingStart { with_read, after_read };
// read_cache_file_aligned, hashing the bytes as they come in.
Result<HashedCacheFile> read_hashed_cache_file(const platform::Location& path, const AnalysisContext& context,
                                               CacheHeaderCheck check_header,
                                               HashingStart start = HashingStart::with_read);

// Sends Started (or Finished) of `decode_cache` with no total and 0 completed when the context has a
// sink; the cache readers frame their decoding with it.
void report_decode_cache(const AnalysisContext& context, bool started);

}  // namespace tarvix::core
