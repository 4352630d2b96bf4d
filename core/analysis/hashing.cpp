#include "core/analysis/hashing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/io_stream.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/sha256.hpp"

namespace tarvix::core {

namespace {

CoreError changed_size_error(const platform::Location& path) {
  return CoreError::metadata(fmt::format("file changed size while hashing: {}", platform::printed_path(path.shown().native())));
}

}  // namespace

// Equal component orders (paths spelt differently) fall back to the bytes, so the order stays total.
bool manifest_input_path_precedes(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto order = platform::compare_path_components(a.native(), b.native());
  if (order != 0) return order < 0;
  return a.native() < b.native();
}

namespace {

// Streams the open file through the hasher; with `kept`, also appends every chunk to it.
Result<std::string> hash_open_file(platform::InputFile& file, const platform::Location& path,
                                   std::optional<std::uint64_t> expected_size, const CancelFlag& cancel,
                                   ProgressBatch& batch, std::string* kept) {
  // A file smaller than the buffer gets a buffer of its size (and a byte to see its end): most records
  // hashed are a few kilobytes, and a megabyte taken and given back for each costs more than hashing it.
  const auto buffer_bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(kHashReadBufferBytes, std::max<std::uint64_t>(file.size(), 4095) + 1));
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_bytes);
  platform::Sha256Hasher hasher;
  std::uint64_t hashed = 0;
  // The cancel flag is tested before every read: before the first here, before the others once a
  // chunk is taken.
  const auto take_chunk = [&](std::string_view chunk) -> Result<void> {
    hashed += chunk.size();
    // Checked before the chunk is counted, so a growing file never pushes progress past its total.
    if (expected_size && hashed > *expected_size) return std::unexpected(changed_size_error(path));
    hasher.update(chunk);
    if (kept != nullptr) {
      try {
        kept->append(chunk);
      } catch (const std::bad_alloc&) {
        return std::unexpected(CoreError::io(path.shown_string(), std::make_error_code(std::errc::not_enough_memory)));
      }
    }
    add_to_progress_batch(batch, chunk.size());
    return check_cancelled(cancel);
  };
  TARVIX_TRY(check_cancelled(cancel));
  std::optional<CoreError> stopped;
  const auto read_error = platform::read_in_chunks(
      file, std::span(buffer.get(), buffer_bytes), [&](std::span<const std::uint8_t> piece) {
        auto taken = take_chunk(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        if (!taken) stopped = std::move(taken.error());
        return taken.has_value();
      });
  if (stopped) return std::unexpected(std::move(*stopped));
  if (read_error) return std::unexpected(CoreError::io(path.shown_string(), read_error));
  if (expected_size && hashed != *expected_size) return std::unexpected(changed_size_error(path));
  return platform::to_hex(hasher.finish());
}

Result<platform::InputFile> open_for_hashing(const platform::Location& path, const CancelFlag& cancel) {
  TARVIX_TRY(check_cancelled(cancel));
  auto file = platform::InputFile::open(path);
  if (!file) return std::unexpected(CoreError::io(path.shown_string(), file.error()));
  return std::move(*file);
}

// The step `hash_file` around one pass over the open file.
Result<std::string> hash_file_step(platform::InputFile& file, const platform::Location& path,
                                   std::optional<std::uint64_t> expected_size, const AnalysisContext& context,
                                   std::string* kept) {
  TARVIX_TRY(check_cancelled(context.cancel));
  AnalysisProgress progress(context, AnalysisStep::hash_file, Progress::count(0, expected_size));
  TARVIX_TRY(check_cancelled(context.cancel));
  auto digest = [&] {
    ProgressBatch batch(progress, kByteBatchSize);
    return hash_open_file(file, path, expected_size, context.cancel, batch, kept);
  }();
  if (!digest) return digest;
  TARVIX_TRY(check_cancelled(context.cancel));
  finish_analysis_progress(progress);
  TARVIX_TRY(check_cancelled(context.cancel));
  return digest;
}

}  // namespace

Result<FileDigest> hash_file_contents(const platform::Location& path, std::optional<std::uint64_t> expected_size,
                                      const CancelFlag& cancel, ProgressBatch& batch) {
  platform::InputFile file = TARVIX_TRY(open_for_hashing(path, cancel));
  std::string digest = TARVIX_TRY(hash_open_file(file, path, expected_size, cancel, batch, nullptr));
  return FileDigest{std::move(digest), file.stamp()};
}

Result<std::string> hash_file_with_progress(const platform::Location& path, const AnalysisContext& context) {
  platform::InputFile file = TARVIX_TRY(open_for_hashing(path, context.cancel));
  std::optional<std::uint64_t> expected_size;
  if (context.sink != nullptr) expected_size = file.size();
  return hash_file_step(file, path, expected_size, context, nullptr);
}

Result<FileDigest> hash_file_as_opened(const platform::Location& path, const AnalysisContext& context) {
  platform::InputFile file = TARVIX_TRY(open_for_hashing(path, context.cancel));
  std::string digest = TARVIX_TRY(hash_file_step(file, path, file.size(), context, nullptr));
  return FileDigest{std::move(digest), file.stamp()};
}

Result<HashedFile> read_hashed_file_with_progress(const platform::Location& path, const AnalysisContext& context) {
  platform::InputFile file = TARVIX_TRY(open_for_hashing(path, context.cancel));
  HashedFile read;
  read.opened = file.stamp();
  read.sha256 = TARVIX_TRY(hash_file_step(file, path, file.size(), context, &read.bytes));
  return read;
}

Result<std::string> hash_file_sha256(const platform::Location& path) {
  return hash_file_with_progress(path, AnalysisContext{});
}

// The inputs are sorted by keys made once each, which order them as manifest_input_path_precedes does.
std::string hash_manifest_input_digests(std::span<const ManifestInputDigest> inputs) {
  struct Keyed {
    std::string key;
    const ManifestInputDigest* input;
  };
  std::vector<Keyed> ordered;
  ordered.reserve(inputs.size());
  for (const auto& input : inputs) ordered.push_back({platform::path_components_key(input.path.native()), &input});
  std::sort(ordered.begin(), ordered.end(), [](const Keyed& a, const Keyed& b) {
    if (const int order = a.key.compare(b.key); order != 0) return order < 0;
    return a.input->path.native() < b.input->path.native();
  });
  platform::Sha256Hasher hasher;
  for (const Keyed& keyed : ordered) {
    // The hashed text of a path is its lossy UTF-8 form, as recorded hashes were made: never the printed one.
    hasher.update(platform::display_path(keyed.input->path));
    hasher.update(keyed.input->file_hash);
  }
  return platform::to_hex(hasher.finish());
}

Result<std::string> hash_manifest_inputs(std::span<const std::filesystem::path> paths) {
  std::vector<std::filesystem::path> ordered(paths.begin(), paths.end());
  std::sort(ordered.begin(), ordered.end(), manifest_input_path_precedes);
  std::vector<ManifestInputDigest> inputs;
  inputs.reserve(ordered.size());
  for (auto& path : ordered) {
    auto file_hash = TARVIX_TRY(hash_file_sha256(platform::Location::outside(path)));
    inputs.push_back(ManifestInputDigest{std::move(path), std::move(file_hash)});
  }
  return hash_manifest_input_digests(inputs);
}

CoreError discard_failed_output(platform::AtomicFile& unfinished, std::error_code rename_error) {
  return unfinished.fail(rename_error);
}

}  // namespace tarvix::core
