// The profile cache ".tarvixp": the profile matrix of one scoring branch (its columns, one row of
// scores per mapped position, one per gene) as a 16-byte header ("TARVIXP", 0, version 1) followed by
// a zero-copy archive closed by a 24-byte root. The writer checks the set, then streams the archive
// through the atomic write; the reader checks the header, reads the whole file into one aligned
// buffer, checks every byte in place, converts the archive and checks the set again.
// Thread-safety: calls share nothing; the writer lays rows out in blocks on the worker pool and writes them
// in order, the reader runs on the calling thread; the cancellation flag may be raised from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/domain/gene_profile.hpp"
#include "core/domain/plate_key.hpp"
#include "core/domain/event.hpp"
#include "platform/core_error.hpp"
#include "platform/file_read.hpp"
#include "platform/open_folder.hpp"

namespace tarvix::core {

inline constexpr std::size_t kProfileCacheHeaderSize = 16;

// The first broken rule, in this order: column indexes 0, 1, 2, ...; one slot per column in every
// position row, then every gene row; finite present scores in position rows, then gene rows; distinct
// position identities (gene, source plate, row, column); distinct gene texts.
Result<void> validate_profile_set(const ProfileSet& set);

// Writes `set` to `target`; an existing target is refused with "output exists" unless `replace`.
// A set that breaks a rule fails before anything on disk is touched. Sends no events.
Result<void> write_profile_cache(const platform::Location& target, const ProfileSet& set, bool replace);
// The same, giving the SHA-256 of the committed file's bytes, taken while they were written.
Result<std::string> write_hashed_profile_cache(const platform::Location& target, const ProfileSet& set, bool replace);

// The check of a file's first kProfileCacheHeaderSize bytes (or fewer): the magic and the version.
Result<void> check_profile_cache_header(std::span<const std::uint8_t> file);

// Reads a profile cache, reporting `read_cache` (bytes, by the 8 MiB) and `decode_cache`.
Result<ProfileSet> read_profile_cache_with_progress(const platform::Location& path, const AnalysisContext& context);
// The same, with the SHA-256 (64 lower-case hexadecimal digits) of the very bytes decoded, taken while
// they were read, and the stamp of the descriptor they came through.
struct HashedProfileSet {
  ProfileSet set;
  std::string file_hash;
  platform::OpenedFileStamp opened;
};
Result<HashedProfileSet> read_hashed_profile_cache_with_progress(const platform::Location& path,
                                                                 const AnalysisContext& context);
// The same, never cancelled and without events.
Result<ProfileSet> read_profile_cache(const platform::Location& path);
// The columns and gene rows alone, the position rows left empty and their bytes unread (most of a
// large screen's file), checked as read_profile_cache checks them, without events. A fault of the
// position rows alone goes unseen.
Result<ProfileSet> read_profile_cache_genes(const platform::Location& path);
// The columns and gene rows as read_profile_cache_genes reads them, with the hash and stamp of
// read_hashed_profile_cache_with_progress and its verdict on every row, in memory that follows the gene
// rows rather than the position rows: the file is hashed a batch at a time (reported as `read_cache`)
// and its archive and position rows are checked through bounded windows. A cache that fails a check is
// read whole, so that it fails with the whole read's error.
Result<HashedProfileSet> read_hashed_profile_cache_genes_with_progress(const platform::Location& path,
                                                                       const AnalysisContext& context);

}  // namespace tarvix::core
