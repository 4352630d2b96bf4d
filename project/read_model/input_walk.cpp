#include "project/read_model/input_walk.hpp"

#include <sys/stat.h>

#include <string_view>

#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"
#include "platform/path_resolution.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/folder_tree.hpp"
#include "platform/utf8.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

struct FolderId {
  dev_t device;
  ino_t inode;
  friend auto operator<=>(const FolderId&, const FolderId&) = default;
};

// A folder the walk is inside: what its listing held and how far the walk has come through it.
struct OpenFolder {
  std::string path;
  FolderId id;
  std::vector<platform::FolderEntry> entries;
  std::size_t next = 0;
};

std::string joined(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The whole listing of a folder, in the order the system gives it. Reading it at once keeps a single
// descriptor open however deep the walk goes.
Result<std::vector<platform::FolderEntry>> listing(const std::string& path) {
  auto entries = platform::list_folder(platform::Location::outside(path));
  if (!entries) return std::unexpected(CoreError::io(path, entries.error()));
  return std::move(*entries);
}

// What a path is once links are followed: a folder (with its identity), a regular file or neither.
struct FollowedKind {
  bool folder = false;
  bool regular_file = false;
  FolderId id{};
};

Result<FollowedKind> follow(const std::string& path) {
  const auto status = platform::status_through_door(platform::Location::outside(path), true);
  if (!status) return std::unexpected(CoreError::io(path, status.error()));
  return FollowedKind{S_ISDIR(status->st_mode), S_ISREG(status->st_mode), FolderId{status->st_dev, status->st_ino}};
}

// The listing's own type where it is certain, so an entry that vanishes after the listing is judged
// by the canonicalization that follows rather than failing here.
Result<FollowedKind> kind_of(const std::string& path, const platform::FolderEntry& entry) {
  if (entry.is_regular_file) return FollowedKind{false, true, {}};
  if (entry.is_link || entry.is_folder) return follow(path);
  return FollowedKind{};
}

bool accepted_extension(std::string_view path, const AcceptedExtensions& accepted) {
  const auto extension = platform::file_extension(path);
  if (!extension || !is_valid_utf8(*extension)) return false;
  return accepted.contains(platform::ascii_lowercase(*extension));
}

bool inside(const std::vector<OpenFolder>& folders, const FolderId& id) {
  for (const auto& folder : folders) {
    if (folder.id == id) return true;
  }
  return false;
}

class InputWalk {
 public:
  InputWalk(bool recursive, const AcceptedExtensions& accepted, std::vector<fs::path>& candidates,
            const core::AnalysisContext& context, core::ProgressBatch& batch)
      : recursive_(recursive), accepted_(accepted), candidates_(candidates), context_(context), batch_(batch) {}

  Result<void> run(const std::string& start) {
    const FollowedKind root = TARVIX_TRY(follow(start));
    if (!root.folder) return {};
    TARVIX_TRY(enter(start, root.id));
    while (!folders_.empty()) {
      OpenFolder& folder = folders_.back();
      if (folder.next == folder.entries.size()) {
        folders_.pop_back();
        continue;
      }
      const platform::FolderEntry& entry = folder.entries[folder.next++];
      TARVIX_TRY(visit(joined(folder.path, entry.name), entry));
      TARVIX_TRY(core::check_cancelled(context_.cancel));
    }
    return {};
  }

 private:
  Result<void> enter(const std::string& path, const FolderId& id) {
    auto entries = TARVIX_TRY(listing(path));
    folders_.push_back(OpenFolder{path, id, std::move(entries), 0});
    return {};
  }

  // May push a folder, which moves the folders above it: nothing of theirs is held across the call.
  Result<void> visit(const std::string& path, const platform::FolderEntry& entry) {
    if (entry.is_folder && !recursive_) return {};
    const FollowedKind kind = TARVIX_TRY(kind_of(path, entry));
    if (kind.folder) {
      if (!recursive_) return {};
      if (inside(folders_, kind.id)) {
        return std::unexpected(CoreError::io(path, make_error_code(platform::IoFailure::traversal_failed)));
      }
      return enter(path, kind.id);
    }
    if (!kind.regular_file || !accepted_extension(path, accepted_)) return {};
    candidates_.push_back(TARVIX_TRY(platform::resolved_path(path)));
    core::add_to_progress_batch(batch_, 1);
    return {};
  }

  const bool recursive_;
  const AcceptedExtensions& accepted_;
  std::vector<fs::path>& candidates_;
  const core::AnalysisContext& context_;
  core::ProgressBatch& batch_;
  std::vector<OpenFolder> folders_;  // the folders the walk is inside, outermost first
};

}  // namespace

Result<void> walk_input_directory(const fs::path& directory, bool recursive, const AcceptedExtensions& accepted,
                                  std::vector<fs::path>& candidates, const core::AnalysisContext& context) {
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::AnalysisProgress progress(context, core::AnalysisStep::discover_files, core::Progress::count(0, std::nullopt));
  TARVIX_TRY(core::check_cancelled(context.cancel));
  {
    core::ProgressBatch batch(progress, core::kItemBatchSize);
    InputWalk walk(recursive, accepted, candidates, context, batch);
    TARVIX_TRY(walk.run(directory.native()));
  }
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::finish_analysis_progress(progress);
  TARVIX_TRY(core::check_cancelled(context.cancel));
  return {};
}

}  // namespace tarvix::project
