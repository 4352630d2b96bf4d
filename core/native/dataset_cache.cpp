/*
 * Writes, reads and checks dataset caches: a fixed header that carries the format version, then
 * the archive of one StoredDataset. Writing validates the dataset, fills an AtomicFile and commits
 * it last, taking the SHA-256 of the bytes on the way when asked. Reading checks the header, fills
 * one buffer in parallel waves, checks the archive in place, converts it and validates the
 * records. CheckedDatasetCache walks the file through bounded windows instead, keeps an outline
 * and later gives plate values by file position. The stage, imported or normalized, is tested only
 * after the decoding or the walk.
 */
#include "core/native/dataset_cache.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "core/native/dataset_archive.hpp"
#include "core/native/flush_while_writing.hpp"
#include "core/native/hashing_sink.hpp"
#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/open_folder.hpp"
#include "platform/sha256.hpp"
#include "platform/workers.hpp"

namespace tarvix::core {
namespace {

using Header = std::array<std::uint8_t, kDatasetCacheHeaderSize>;

// The version sits in byte 7, after the six letters and a zero; the bytes after it are zero and
// are compared like the rest.
constexpr Header header_of_version(std::uint8_t version) {
  return Header{'T', 'A', 'R', 'V', 'I', 'X', 0, version, 0, 0, 0, 0, 0, 0, 0, 0};
}

// The one version both written and accepted. A change of the archive's layout needs a new number
// here, and a branch in check_dataset_cache_header if the old version is to get its own message.
constexpr Header kCurrentHeader = header_of_version(4);

// A wave of stretches is one batch of read progress. Short stretches keep every worker busy while fresh
// memory is faulted in under the reads, which costs more than the copying.
constexpr std::uint64_t kReadStretch = std::uint64_t{1} << 17;
// Must come out as at least one: with zero, the reading loop would have waves of no bytes and
// never advance.
constexpr std::uint64_t kStretchesPerWave = kByteBatchSize / kReadStretch;

// A rendered cache is written by these stretches (give or take a huge page).
constexpr std::uintptr_t kWriteStretch = std::uintptr_t{4} << 20;

}  // namespace

// Accepts only an exact match of the current header. Versions 2 and 3 are recognised just to give
// a more helpful message; any other version, such as 1 or 5, and a version 4 header with a nonzero
// byte after the version get the general one.
Result<void> check_dataset_cache_header(std::span<const std::uint8_t> file) {
  const auto unknown = [] {
    return std::unexpected(
        CoreError::serialization("not a Tarvix dataset cache or unsupported cache version; re-import the source data"));
  };
  // This has to come first, since taking the first bytes of a shorter span is undefined. An empty
  // file ends here too.
  if (file.size() < kDatasetCacheHeaderSize) return unknown();
  const auto header = file.first(kDatasetCacheHeaderSize);
  const auto equals = [&](const Header& expected) { return std::equal(header.begin(), header.end(), expected.begin()); };
  if (equals(header_of_version(2))) {
    return std::unexpected(CoreError::serialization(
        "Tarvix cache version 2 is no longer supported; re-import the source data to create a stage-safe version 3 "
        "artifact"));
  }
  if (equals(header_of_version(3))) {
    return std::unexpected(CoreError::serialization(
        "Tarvix cache version 3 predates explicit edge-effect policy; re-import the source data to create a version 4 "
        "artifact"));
  }
  if (!equals(kCurrentHeader)) return unknown();
  return {};
}

namespace {

// The order is binding: the conversion takes an archive that has passed the check and does not
// report errors itself. The provenance and the data are not validated here; both callers do that
// on the record they get.
Result<StoredDataset> decode_dataset_cache(std::span<const std::uint8_t> file) {
  TARVIX_TRY(check_dataset_cache_header(file));
  if (!check_dataset_archive(file, kDatasetCacheHeaderSize)) return std::unexpected(platform::archive_failure());
  return convert_dataset_archive(file);
}

}  // namespace

// Decoding is reported without a total, so the count stays at zero in both events. The reader
// sends the finishing event only on success: a failed or cancelled decoding leaves the step
// started.
void report_decode_cache(const AnalysisContext& context, bool started) {
  if (context.sink == nullptr) return;
  const Progress progress = Progress::count(0, std::nullopt);
  if (started) {
    context.sink->on_analysis_event(AnalysisEvent{AnalysisEvent::Started{AnalysisStep::decode_cache, progress}});
  } else {
    context.sink->on_analysis_event(AnalysisEvent{AnalysisEvent::Finished{AnalysisStep::decode_cache, progress}});
  }
}

namespace {

// The checks before anything on disk is touched, then the temporary file beside `target`.
Result<platform::AtomicFile> create_checked_cache_file(const platform::Location& target, const StoredDataset& stored,
                                                       bool replace) {
  // Provenance is validated before the data, the same order the readers use, so a bad record gives
  // the same first error on either side.
  TARVIX_TRY(validate_external_artifact_provenance(stored.provenance()));
  // A record the reader would refuse is never written.
  TARVIX_TRY(validate_dataset_data(stored.data()));
  // Only an imported dataset can carry import limits, and only if it has a configuration. The
  // archive writer also fails on a limit above 2^32 - 1, but it answers with a bare false; here
  // the error can say more.
  if (const auto* imported = std::get_if<StoredDataset::Imported>(&stored.value); imported && imported->import_configuration)
    TARVIX_TRY(check_import_limits_storable(imported->import_configuration->limits));

  const auto existing = replace ? platform::ExistingTarget::replace : platform::ExistingTarget::refuse;
  return platform::AtomicFile::create(target, platform::AtomicWriteOptions{existing, true});
}

}  // namespace

namespace {

// Streams the cache to its file; with `digest`, also gives the SHA-256 of every byte written, taken as
// the bytes pass on their way to the file.
Result<void> write_cache_file(const platform::Location& target, const StoredDataset& stored, bool replace,
                              std::string* digest) {
  auto file = TARVIX_TRY(create_checked_cache_file(target, stored, replace));
  // The header goes straight to the file, ahead of the sinks below, so the archive's first byte
  // lands at offset kDatasetCacheHeaderSize, the start passed to the archive writer.
  if (auto error = file.write(kCurrentHeader)) return std::unexpected(file.fail(error));

  {
    // The inner scope ends the flushing and the sinks, which refer to the file, before the file is
    // committed.
    FlushWhileWriting flush(file);
    platform::FailureKeepingSink body(file);
    std::optional<HashingSink> hashing;
    if (digest != nullptr) {
      hashing.emplace(body);
      // The header never passed through this sink, so it is hashed separately, and before the
      // archive, to match the order of the bytes in the file.
      hashing->hash_only(kCurrentHeader);
    }
    platform::ByteSink& sink = hashing ? static_cast<platform::ByteSink&>(*hashing) : body;
    // A false answer has two causes: the sink failed, which body.failure records, or the dataset
    // could not be laid out as an archive. Only the first is an I/O error of the file.
    if (!write_dataset_archive(sink, kDatasetCacheHeaderSize, stored)) {
      if (body.failure) return std::unexpected(file.fail(body.failure));
      return std::unexpected(platform::archive_failure());
    }
    if (hashing) *digest = hashing->finish_hex();
  }
  return file.commit();
}

}  // namespace

Result<void> write_dataset_cache(const platform::Location& target, const StoredDataset& stored, bool replace) {
  return write_cache_file(target, stored, replace, nullptr);
}

// The digest is filled in before the commit, but it is handed out only if the commit succeeded
// too.
Result<std::string> write_hashed_dataset_cache(const platform::Location& target, const StoredDataset& stored, bool replace) {
  std::string digest;
  TARVIX_TRY(write_cache_file(target, stored, replace, &digest));
  return digest;
}

// Splits the writing in two: this half validates, creates the temporary file and renders
// everything in memory; write_rendered_dataset_cache does the disk work. Nothing is written to the
// file yet, and the returned value owns both the file and the bytes.
Result<RenderedDatasetCache> render_dataset_cache(const platform::Location& target, const StoredDataset& stored,
                                                  bool replace) {
  auto file = TARVIX_TRY(create_checked_cache_file(target, stored, replace));
  std::optional<platform::AlignedBuffer> bytes = render_dataset_archive(kDatasetCacheHeaderSize, stored);
  if (!bytes) return std::unexpected(platform::archive_failure());
  // The rendering left the first kDatasetCacheHeaderSize bytes open for this. They must be filled
  // before the buffer is written, since the second half writes and hashes it from byte 0.
  std::copy(kCurrentHeader.begin(), kCurrentHeader.end(), bytes->data());
  return RenderedDatasetCache{std::move(file), std::move(*bytes)};
}

// Takes the cache by value, because the buffer is used up: its pages are given back as the writing
// goes on, and its bytes must not be read again afterwards.
Result<std::string> write_rendered_dataset_cache(RenderedDatasetCache cache) {
  platform::AtomicFile& file = cache.file;
  std::uint8_t* const bytes = cache.bytes.data();
  const std::size_t size = cache.bytes.size();
  const auto start = reinterpret_cast<std::uintptr_t>(bytes);
  platform::Sha256Hasher hasher;
  std::error_code error;
  {
    FlushWhileWriting flush(file);
    // Each stretch is written and hashed at once, then its memory is given back: the whole file need
    // not stay in memory until the end. Stretches end on huge-page boundaries, so none is split.
    std::size_t done = 0;
    while (done < size && !error) {
      // Adds a stretch to the current address and rounds down to a huge-page boundary. With 2 MiB
      // pages and a buffer starting 1 MiB past a boundary, the first stretch ends at 1 + 4 = 5,
      // rounded down to 4, so it is 3 MiB long; the following ones are 4 MiB, and the last ends at
      // the size. The stretch must stay longer than a huge page, or the loop might not advance.
      const std::uintptr_t boundary = (start + done + kWriteStretch) & ~(std::uintptr_t{platform::kHugePageSize} - 1);
      const std::size_t end = std::min<std::size_t>(size, boundary - start);
      const std::span<const std::uint8_t> stretch(bytes + done, end - done);
      // Index 0 writes and index 1 hashes the same read-only bytes. Only index 0 touches the error
      // and only index 1 the hasher, so the two need no lock.
      platform::WorkerPool::shared_default().for_each_index(2, [&](std::size_t i) {
        if (i == 0)
          error = file.write(stretch);
        else
          hasher.update(std::string_view(reinterpret_cast<const char*>(stretch.data()), stretch.size()));
      });
      // Both tasks read this memory, so it may be given back only after the two have returned.
      platform::release_pages(bytes + done, end - done);
      done = end;
    }
  }
  // A failed write ends the loop after its stretch, with the hash incomplete; it is dropped, and a
  // digest is returned only for a committed file.
  if (error) return std::unexpected(file.fail(error));
  TARVIX_TRY(file.commit());
  return platform::to_hex(hasher.finish());
}

Result<void> write_imported_dataset_cache(const platform::Location& target, ImportedDataset dataset,
                                          AnalysisProfile profile, std::optional<RoroConfig> import_configuration,
                                          ArtifactProvenance provenance, bool replace) {
  // The arguments are moved into the record, so the plates are not copied on their way to the
  // archive.
  const StoredDataset stored = build_imported_stored_dataset(std::move(dataset), profile, std::move(import_configuration),
                                                             std::move(provenance));
  return write_dataset_cache(target, stored, replace);
}

Result<std::string> write_hashed_imported_dataset_cache(const platform::Location& target, ImportedDataset dataset,
                                                        AnalysisProfile profile,
                                                        std::optional<RoroConfig> import_configuration,
                                                        ArtifactProvenance provenance, bool replace) {
  const StoredDataset stored = build_imported_stored_dataset(std::move(dataset), profile,
                                                             std::move(import_configuration), std::move(provenance));
  return write_hashed_dataset_cache(target, stored, replace);
}

namespace {

// Opens a cache and checks its header before anything more of it is read.
Result<platform::InputFile> open_cache_file(const platform::Location& path, CacheHeaderCheck check_header) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::unexpected(CoreError::io(path.shown_string(), file.error()));
  std::array<std::uint8_t, kDatasetCacheHeaderSize> header{};
  const auto header_size = file->read_start(header);
  if (!header_size) return std::unexpected(CoreError::io(path.shown_string(), header_size.error()));
  // Only the bytes actually read are passed on. A file shorter than the header thus reaches the
  // check with its true length and is refused for it, not compared with the zeros that fill the
  // array.
  TARVIX_TRY(check_header(std::span<const std::uint8_t>(header).first(*header_size)));
  return std::move(*file);
}

// Shared by the whole-file and the windowed reading, so that a file cut short meanwhile gives the
// same error by either way.
CoreError changed_size_while_read() {
  return CoreError::metadata(make_error_code(platform::IoFailure::changed_size).message());
}

// The reading of read_cache_file_aligned; with `hashing`, the bytes are hashed from when it says.
Result<HashedCacheFile> read_cache_file(const platform::Location& path, const AnalysisContext& context,
                                        CacheHeaderCheck check_header, std::optional<HashingStart> hashing) {
  // A file that is no cache of the kind expected is refused before room for all of it is taken.
  auto file = TARVIX_TRY(open_cache_file(path, check_header));
  // The length is taken once. The buffer, the waves and the tests for a shrunken or grown file all
  // measure against this value, not against the file's later size.
  const std::uint64_t length = file.size();

  // A cache is read into fresh memory, where faulting it in by the 4 KiB page costs more than the read.
  HashedCacheFile read{platform::AlignedBuffer::for_huge_pages(static_cast<std::size_t>(length)), nullptr,
                       file.stamp()};
  platform::AlignedBuffer& buffer = read.file;
  // The hasher gets only the start of the buffer. It learns through extend how many leading bytes
  // are ready, so extend must never be called for bytes that are still being read.
  if (hashing) read.hashing = std::make_unique<platform::BackgroundSha256>(buffer.data());
  // For the other start the hasher gets nothing during the loop; the extend after it hands over
  // the whole file at once.
  const bool hash_while_reading = hashing == HashingStart::with_read;
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress(context, AnalysisStep::read_cache, Progress::count(0, length));
  TARVIX_TRY(check_cancelled(context.cancel));

  // The file is read in fixed stretches, a wave of them at once on the workers, each into its own part
  // of the buffer: the copies and the faulting in of fresh memory are spread over the threads.
  const platform::WorkerPool pool = platform::WorkerPool::shared_default();
  std::uint64_t total = 0;
  bool shrank = false;
  std::error_code failure;
  while (total < length && !failure && !shrank) {
    const std::uint64_t wave_end = std::min(length, total + kReadStretch * kStretchesPerWave);
    // Rounds up, so that a partial stretch counts. A wave of 300,000 bytes gives (300,000 +
    // 131,071) / 131,072 = 3 stretches, the last of them from 262,144 with 37,856 bytes.
    const auto stretches = static_cast<std::size_t>((wave_end - total + kReadStretch - 1) / kReadStretch);
    const auto reads = pool.map<std::expected<std::size_t, std::error_code>>(stretches, [&](std::size_t i) {
      const std::uint64_t from = total + i * kReadStretch;
      const std::uint64_t to = std::min(wave_end, from + kReadStretch);
      return file.read_at(from, std::span(buffer.data() + from, static_cast<std::size_t>(to - from)));
    });
    // The results are looked at in file order, so the earliest stretch that failed or came up
    // short decides the error, whichever thread finished first.
    for (std::size_t i = 0; i < stretches && !failure && !shrank; ++i) {
      if (!reads[i]) {
        failure = reads[i].error();
      } else if (*reads[i] < std::min(wave_end - total - i * kReadStretch, kReadStretch)) {
        // Fewer bytes than asked for means the file now ends earlier. The last stretch is measured
        // by its own length: in a wave of 300,000 bytes, 37,856 bytes are whole for stretch 2.
        shrank = true;
      }
    }
    if (failure || shrank) break;
    advance_analysis_progress(progress, wave_end - total);
    total = wave_end;
    // All stretches of the wave are in place here, so the ready part has no gaps.
    if (hash_while_reading) read.hashing->extend(static_cast<std::size_t>(total));
    // The cancellation borrows the failure variable to leave the loop and skip the probe for
    // growth; it is turned into the proper error below.
    if (context.cancel.is_raised()) failure = std::make_error_code(std::errc::operation_canceled);
  }
  if (!failure && !shrank) {
    // A small read past the end tells whether the file has grown.
    std::array<std::uint8_t, 32> probe{};
    // An empty file skips the loop and comes straight here, so growth from zero bytes is noticed
    // as well.
    const auto beyond = file.read_at(length, probe);
    if (!beyond) {
      failure = beyond.error();
    } else if (*beyond > 0) {
      failure = platform::IoFailure::changed_size;
    }
  }

  if (failure) {
    // Cancellation wins over a real read error that happened at the same time.
    if (context.cancel.is_raised()) return std::unexpected(CoreError::cancelled());
    return std::unexpected(CoreError::io(path.shown_string(), failure));
  }
  TARVIX_TRY(check_cancelled(context.cancel));
  if (shrank) {
    return std::unexpected(changed_size_while_read());
  }
  // Gives the whole file to a hasher that was to start after the reading; for one that ran along,
  // it repeats the length already reached.
  if (read.hashing) read.hashing->extend(static_cast<std::size_t>(total));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  return read;
}

}  // namespace

// Waits for the background hash if there is one, otherwise hashes the buffer on the calling
// thread. Either way the buffer must still be held in this object.
std::string HashedCacheFile::file_hash() {
  if (hashing) return platform::to_hex(hashing->finish());
  return platform::sha256_hex(std::string_view(reinterpret_cast<const char*>(file.bytes().data()), file.size()));
}

// No hashing is asked for, so no background hasher refers to the buffer when it is moved out of
// the result.
Result<platform::AlignedBuffer> read_cache_file_aligned(const platform::Location& path, const AnalysisContext& context,
                                                       CacheHeaderCheck check_header) {
  HashedCacheFile read = TARVIX_TRY(read_cache_file(path, context, check_header, std::nullopt));
  return std::move(read.file);
}

Result<HashedCacheFile> read_hashed_cache_file(const platform::Location& path, const AnalysisContext& context,
                                               CacheHeaderCheck check_header, HashingStart start) {
  return read_cache_file(path, context, check_header, start);
}

namespace {

// Reads and decodes the cache; with `file_hash`, also hashes the bytes read and gives the stamp of the
// descriptor they were read through in `opened`.
Result<StoredDataset> read_dataset_cache_hashing(const platform::Location& path, const AnalysisContext& context,
                                                 std::string* file_hash, platform::OpenedFileStamp* opened = nullptr) {
  std::optional<StoredDataset> stored;
  {
    // The buffer is released once the records own their data. Its hash, taken while it was read,
    // is waited for after the decoding.
    HashedCacheFile read =
        TARVIX_TRY(read_cache_file(path, context, check_dataset_cache_header,
                                   file_hash != nullptr ? std::optional(HashingStart::with_read) : std::nullopt));
    // Cancellation is tested on both sides of each event, so a cancel raised while the sink
    // handles the event takes effect before the next step.
    TARVIX_TRY(check_cancelled(context.cancel));
    report_decode_cache(context, true);
    TARVIX_TRY(check_cancelled(context.cancel));
    stored = TARVIX_TRY(decode_dataset_cache(read.file.bytes()));
    if (file_hash != nullptr) *file_hash = read.file_hash();
    if (opened != nullptr) *opened = read.opened;
  }
  // The records own their data by now, so validation runs with the file's buffer already released,
  // which keeps the peak of memory lower.
  TARVIX_TRY(validate_external_artifact_provenance(stored->provenance()));
  TARVIX_TRY(validate_dataset_data(stored->data()));
  TARVIX_TRY(check_cancelled(context.cancel));
  report_decode_cache(context, false);
  TARVIX_TRY(check_cancelled(context.cancel));
  return std::move(*stored);
}

}  // namespace

Result<StoredDataset> read_dataset_cache_with_progress(const platform::Location& path, const AnalysisContext& context) {
  return read_dataset_cache_hashing(path, context, nullptr);
}

// The stage is known only after the whole cache is read, hashed and decoded, so an imported cache
// costs the full reading before it is refused.
Result<HashedNormalizedDataset> read_hashed_normalized_dataset_cache_with_progress(const platform::Location& path,
                                                                                   const AnalysisContext& context) {
  std::string file_hash;
  platform::OpenedFileStamp opened;
  StoredDataset stored = TARVIX_TRY(read_dataset_cache_hashing(path, context, &file_hash, &opened));
  return HashedNormalizedDataset{TARVIX_TRY(take_normalized_cache_stage(std::move(stored))), std::move(file_hash),
                                 opened};
}

Result<HashedImportedDataset> read_hashed_imported_dataset_cache_with_progress(const platform::Location& path,
                                                                               const AnalysisContext& context) {
  std::string file_hash;
  platform::OpenedFileStamp opened;
  StoredDataset stored = TARVIX_TRY(read_dataset_cache_hashing(path, context, &file_hash, &opened));
  StoredDataset::Imported imported = TARVIX_TRY(take_imported_cache_stage(std::move(stored)));
  return HashedImportedDataset{std::move(imported.dataset), std::move(file_hash), opened};
}

namespace {

CoreError normalized_where_imported_expected() {
  return CoreError::invalid_configuration(
      "expected an imported dataset, but the artifact is normalized; use the original imported artifact");
}

CoreError imported_where_normalized_expected() {
  return CoreError::invalid_configuration("expected a normalized dataset; run `tarvix normalize` first");
}

}  // namespace

// The record is taken by value and its content moved out, so a record of the wrong stage is gone
// after the error; a caller who may need it has to look at the stage first.
Result<StoredDataset::Imported> take_imported_cache_stage(StoredDataset stored) {
  auto* imported = std::get_if<StoredDataset::Imported>(&stored.value);
  if (imported == nullptr) return std::unexpected(normalized_where_imported_expected());
  return std::move(*imported);
}

Result<NormalizedDataset> take_normalized_cache_stage(StoredDataset stored) {
  auto* normalized = std::get_if<StoredDataset::Normalized>(&stored.value);
  if (normalized == nullptr) return std::unexpected(imported_where_normalized_expected());
  return std::move(normalized->dataset);
}

namespace {

// What went wrong with reading through the windows, as a read of the whole file names it; none when
// every read was whole and the file has not grown.
std::optional<CoreError> windowed_read_failure(const platform::Location& path, const platform::FileWindows& windows) {
  // The order and kinds match read_cache_file: a failed read comes first, a shrunken file gives
  // the error without the path, and growth is an I/O error with it.
  if (windows.failure()) return CoreError::io(path.shown_string(), windows.failure());
  if (windows.shrank()) return changed_size_while_read();
  if (const std::error_code grown = windows.check_not_grown()) return CoreError::io(path.shown_string(), grown);
  return std::nullopt;
}

}  // namespace

// The windows must be set up on the member, not on the parameter that was moved from, so this
// happens in the body, once file_ holds the file.
CheckedDatasetCache::CheckedDatasetCache(const platform::Location& path, platform::InputFile file)
    : path_(path), file_(std::move(file)) {
  rest();
}

// Replaces the windows with fresh ones over the same open file. What the old ones held is dropped,
// so a pointer obtained from them must not be used after this call.
void CheckedDatasetCache::rest() { windows_.emplace(file_, file_.size()); }

// Visits happen during the walk, before it is known whether the reading stayed whole. What a
// visitor gathered counts only once this returns a cache; on an error it may have seen some or all
// of the plates.
Result<std::unique_ptr<CheckedDatasetCache>> CheckedDatasetCache::open(const platform::Location& path,
                                                                       const CheckedPlateVisitor& visit) {
  platform::InputFile file = TARVIX_TRY(open_cache_file(path, check_dataset_cache_header));
  // On the heap: the windows refer to the file beside them.
  std::unique_ptr<CheckedDatasetCache> cache(new CheckedDatasetCache(path, std::move(file)));
  platform::FileWindows& windows = *cache->windows_;
  // A false verdict may just come from a failed read, so it is kept until the reading itself has
  // been judged below.
  const bool sound = check_dataset_archive(windows, kDatasetCacheHeaderSize);
  std::optional<Result<DatasetOutline>> outline;
  // The outline needs an archive that passed the check, so it stays empty for an unsound one, and
  // the return for that case comes before the outline is opened.
  if (sound) outline = outline_checked_dataset_archive(windows, visit);
  // A read of the whole file meets what went wrong with the reading before anything it decodes.
  if (auto failure = windowed_read_failure(path, windows)) return std::unexpected(std::move(*failure));
  if (!sound) return std::unexpected(platform::archive_failure());
  cache->outline_ = TARVIX_TRY(std::move(*outline));
  return cache;
}

// The stage is tested after the walk, so the visitor has already met the plates of an imported
// cache when this refuses it.
Result<std::unique_ptr<CheckedDatasetCache>> CheckedDatasetCache::open_normalized(const platform::Location& path,
                                                                                  const CheckedPlateVisitor& visit) {
  std::unique_ptr<CheckedDatasetCache> cache = TARVIX_TRY(open(path, visit));
  if (!cache->outline_.normalized) return std::unexpected(imported_where_normalized_expected());
  return cache;
}

// Takes an absolute file position, as given to the visitor, and fills the whole span. The values
// are copied before the reading is judged, so the span's content counts only if the call succeeds.
Result<void> CheckedDatasetCache::read_values(std::uint64_t position, std::span<double> values) {
  static_assert(std::endian::native == std::endian::little, "values are stored little-endian");
  const std::uint64_t length = values.size_bytes();
  platform::FileWindows& windows = *windows_;
  // Compares with what is left after the position, because position + length could wrap around. In
  // a file of 1,000 bytes, two values (16 bytes) at 984 fit exactly, while at 992 only 8 bytes are
  // left and the call is refused.
  if (position > windows.size() || length > windows.size() - position)
    return std::unexpected(CoreError::internal_invariant("plate values read beyond the checked cache"));
  // Copied as bytes, so the position in the file need not be aligned for a double.
  std::memcpy(values.data(), windows.at(position, length), static_cast<std::size_t>(length));
  if (auto failure = windowed_read_failure(path_, windows)) return std::unexpected(std::move(*failure));
  return {};
}

// Runs the full bounded check but keeps only the outline; the open file and its windows go when
// the statement ends.
Result<DatasetOutline> check_dataset_cache(const platform::Location& path) {
  return TARVIX_TRY(CheckedDatasetCache::open(path, {}))->take_outline();
}

// Like the reading functions, this finds the wrong stage only after the complete check, so a
// damaged cache is reported as damaged whatever its stage.
Result<DatasetOutline> check_imported_dataset_cache(const platform::Location& path) {
  DatasetOutline outline = TARVIX_TRY(check_dataset_cache(path));
  if (outline.normalized) return std::unexpected(normalized_where_imported_expected());
  return outline;
}

Result<DatasetOutline> check_normalized_dataset_cache(const platform::Location& path) {
  return TARVIX_TRY(CheckedDatasetCache::open_normalized(path, {}))->take_outline();
}

Result<ImportedDataset> read_imported_dataset_cache_with_progress(const platform::Location& path,
                                                                  const AnalysisContext& context) {
  StoredDataset stored = TARVIX_TRY(read_dataset_cache_with_progress(path, context));
  StoredDataset::Imported imported = TARVIX_TRY(take_imported_cache_stage(std::move(stored)));
  return std::move(imported.dataset);
}

Result<NormalizedDataset> read_normalized_dataset_cache_with_progress(const platform::Location& path,
                                                                      const AnalysisContext& context) {
  StoredDataset stored = TARVIX_TRY(read_dataset_cache_with_progress(path, context));
  return take_normalized_cache_stage(std::move(stored));
}

// Decodes bytes the caller already holds, with the same checks in the same order as a read from
// disk, but without progress or cancellation. The result owns its data, as after a read, so the
// bytes may be dropped afterwards.
Result<StoredDataset> decode_dataset_cache_bytes(std::span<const std::uint8_t> file) {
  StoredDataset stored = TARVIX_TRY(decode_dataset_cache(file));
  TARVIX_TRY(validate_external_artifact_provenance(stored.provenance()));
  TARVIX_TRY(validate_dataset_data(stored.data()));
  return stored;
}

// An empty context has no sink, so the decoding events are skipped.
Result<StoredDataset> read_dataset_cache(const platform::Location& path) {
  return read_dataset_cache_with_progress(path, AnalysisContext{});
}

Result<ImportedDataset> read_imported_dataset_cache(const platform::Location& path) {
  return read_imported_dataset_cache_with_progress(path, AnalysisContext{});
}

Result<NormalizedDataset> read_normalized_dataset_cache(const platform::Location& path) {
  return read_normalized_dataset_cache_with_progress(path, AnalysisContext{});
}

}  // namespace tarvix::core
