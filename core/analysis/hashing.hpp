// SHA-256 content hashes of files and of the plate files of a manifest, as 64 lower-case hex digits.
// Files are streamed through one 1 MiB buffer per call, with cancellation tested before every read and
// progress counted in 8 MiB batches when a listener is present.
// Thread-safety: every call owns its file, buffer and digest; calls may run at once on any threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/files.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

inline constexpr std::size_t kHashReadBufferBytes = 1024 * 1024;

using platform::OpenedFileStamp;

// The hash of a file's bytes with the stamp of the descriptor they were read through.
struct FileDigest {
  std::string sha256;
  OpenedFileStamp opened;
};

// Hashes the file's bytes, feeding their count to `batch`. With an expected size, a file that turns
// out longer or shorter fails with "file changed size while hashing: {}".
Result<FileDigest> hash_file_contents(const platform::Location& path, std::optional<std::uint64_t> expected_size,
                                      const CancelFlag& cancel, ProgressBatch& batch);

// Hashes the file as the step `hash_file` of the context. With a sink, the size read before hashing
// is the step's total and the expected size.
Result<std::string> hash_file_with_progress(const platform::Location& path, const AnalysisContext& context);

// Hashes the file with nobody listening and nobody cancelling: no size check.
Result<std::string> hash_file_sha256(const platform::Location& path);

// Hashes the file as the step `hash_file` of the context, its size as opened the step's total and the
// expected size, for a caller that records the stamp beside the hash.
Result<FileDigest> hash_file_as_opened(const platform::Location& path, const AnalysisContext& context);

// A file's bytes together with the hash of those very bytes, for a reader that must decode exactly
// what it records the hash of.
struct HashedFile {
  std::string bytes;
  std::string sha256;
  OpenedFileStamp opened;
};

// Reads the file whole as the step `hash_file` of the context, hashing what it keeps. The size as
// opened is the step's total and the expected size (with a sink or without), so the bytes kept never
// exceed the size the file had when the step began. The failures of hash_file_with_progress, and
// CoreError::Io (ENOMEM) at the path when memory for the bytes is refused.
Result<HashedFile> read_hashed_file_with_progress(const platform::Location& path, const AnalysisContext& context);

// One plate file of a manifest with the hash of its bytes, for callers that hashed the very bytes
// they read; with the stamp of the file those bytes came from, when the reader took it.
struct ManifestInputDigest {
  std::filesystem::path path;
  std::string file_hash;
  std::optional<OpenedFileStamp> opened = std::nullopt;
};

// The hash over the plate files taken together, independent of the order they are listed in: for
// each file in component-wise path order, its path as lossy UTF-8 text, then its 64-digit hash.
std::string hash_manifest_input_digests(std::span<const ManifestInputDigest> inputs);
// That path order: component by component; paths spelt apart but equal by components, by their bytes.
bool manifest_input_path_precedes(const std::filesystem::path& a, const std::filesystem::path& b);

// Hashes every plate file (in path order; the first failure ends the call) and combines them as above.
Result<std::string> hash_manifest_inputs(std::span<const std::filesystem::path> paths);

// The final rename of an output written beside it failed: the error names the output (not the
// temporary file), and the unfinished temporary file is removed, errors while removing it ignored.
CoreError discard_failed_output(platform::AtomicFile& unfinished, std::error_code rename_error);

}  // namespace tarvix::core
