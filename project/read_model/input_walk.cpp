#include "project/read_model/input_walk.hpp"

#include <sys/stat.h>

#include <string_view>

#include "platform/core_error.hpp"
#include "platform/io_stream.hpp"
#include "platform/paths.hpp"
#include "platform/project_door.hpp"
#include "platform/folder_tree.hpp"
#include "platform/utf8.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// A folder the walk is inside: where it is, what its listing held and how far the walk has come
// through it.
struct WalkedFolder {
  platform::Location place;
  platform::FolderIdentity id;
  std::vector<platform::FolderEntry> entries;
  std::size_t next = 0;
};

// The whole listing of a folder, in the order the system gives it. Reading it at once keeps a single
// descriptor open however deep the walk goes.
Result<std::vector<platform::FolderEntry>> listing(const platform::Location& place) {
  auto entries = platform::list_folder(place);
  if (!entries) return std::unexpected(CoreError::io(place.shown_string(), entries.error()));
  return std::move(*entries);
}

// What a place is once links are followed: a folder (with its identity), a regular file or neither.
struct FollowedKind {
  bool folder = false;
  bool regular_file = false;
  platform::FolderIdentity id{};
};

Result<FollowedKind> follow(const platform::Location& place) {
  const auto status = platform::status_through_door(place, true);
  if (!status) return std::unexpected(CoreError::io(place.shown_string(), status.error()));
  return FollowedKind{S_ISDIR(status->st_mode), S_ISREG(status->st_mode), platform::identity_of(*status)};
}

// The listing's own type where it is certain, so an entry that vanishes after the listing is judged
// by the entering that follows rather than failing here.
Result<FollowedKind> kind_of(const platform::Location& place, const platform::FolderEntry& entry) {
  if (entry.is_regular_file) return FollowedKind{false, true, {}};
  if (entry.is_link || entry.is_folder) return follow(place);
  return FollowedKind{};
}

bool accepted_extension(std::string_view path, const AcceptedExtensions& accepted) {
  const auto extension = platform::file_extension(path);
  if (!extension || !is_valid_utf8(*extension)) return false;
  return accepted.contains(platform::ascii_lowercase(*extension));
}

bool inside(const std::vector<WalkedFolder>& folders, const platform::FolderIdentity& id) {
  for (const auto& folder : folders) {
    if (folder.id == id) return true;
  }
  return false;
}

class InputWalk {
 public:
  InputWalk(bool recursive, const AcceptedExtensions& accepted, const platform::OpenFolder* root,
            std::vector<FoundInput>& candidates, const core::AnalysisContext& context, core::ProgressBatch& batch)
      : recursive_(recursive), accepted_(accepted), root_(root), candidates_(candidates), context_(context), batch_(batch) {}

  Result<void> run(const platform::Location& start) {
    const FollowedKind root = TARVIX_TRY(follow(start));
    if (!root.folder) return {};
    TARVIX_TRY(enter(start, root.id));
    while (!folders_.empty()) {
      WalkedFolder& folder = folders_.back();
      if (folder.next == folder.entries.size()) {
        folders_.pop_back();
        continue;
      }
      const platform::FolderEntry& entry = folder.entries[folder.next++];
      TARVIX_TRY(visit(folder.place / entry.name, entry));
      TARVIX_TRY(core::check_cancelled(context_.cancel));
    }
    return {};
  }

 private:
  Result<void> enter(const platform::Location& place, const platform::FolderIdentity& id) {
    auto entries = TARVIX_TRY(listing(place));
    folders_.push_back(WalkedFolder{place, id, std::move(entries), 0});
    return {};
  }

  // Where a link met in a walked folder leads. Beneath the root, the root's handle answers with the
  // names the link reaches below it. One that leads out of the root, or one met outside it, names an
  // outside input, held where it is found: the link is walked on from the folder that holds it (the
  // root or a folder held outside), never entered again by its text.
  Result<platform::Location> entered(const platform::Location& place) const {
    if (place.folder() != nullptr) {
      const auto below = platform::place_below_its_folder(place);
      if (!below) return std::unexpected(CoreError::io(place.shown_string(), below.error().error));
      if (*below) return *place.folder() / **below;
    }
    const auto reached = place.folder() != nullptr || place.held_folder() != nullptr
                             ? platform::enter_held_place(place, root_, platform::FinalName::followed)
                             : platform::enter_typed_path(place.shown(), root_, platform::FinalName::followed);
    if (!reached) return std::unexpected(CoreError::io(place.shown_string(), reached.error().error));
    if (!reached->exists)
      return std::unexpected(CoreError::io(place.shown_string(), std::make_error_code(std::errc::no_such_file_or_directory)));
    return reached->place;
  }

  // May push a folder, which moves the folders above it: nothing of theirs is held across the call.
  // The folders walked are named by what they are (a link is entered where it leads), so a regular
  // file in one is named by its folder's name and its own.
  Result<void> visit(const platform::Location& place, const platform::FolderEntry& entry) {
    if (entry.is_folder && !recursive_) return {};
    const FollowedKind kind = TARVIX_TRY(kind_of(place, entry));
    if (kind.folder) {
      if (!recursive_) return {};
      if (inside(folders_, kind.id)) {
        return std::unexpected(CoreError::io(place.shown_string(), make_error_code(platform::IoFailure::traversal_failed)));
      }
      return enter(entry.is_link ? TARVIX_TRY(entered(place)) : place, kind.id);
    }
    if (!kind.regular_file || !accepted_extension(place.path().native(), accepted_)) return {};
    platform::Location file = entry.is_link ? TARVIX_TRY(entered(place)) : place;
    fs::path canonical = file.shown();
    candidates_.push_back(FoundInput{std::move(canonical), std::move(file)});
    core::add_to_progress_batch(batch_, 1);
    return {};
  }

  const bool recursive_;
  const AcceptedExtensions& accepted_;
  const platform::OpenFolder* root_;
  std::vector<FoundInput>& candidates_;
  const core::AnalysisContext& context_;
  core::ProgressBatch& batch_;
  std::vector<WalkedFolder> folders_;  // the folders the walk is inside, outermost first
};

}  // namespace

Result<void> walk_input_directory(const platform::Location& directory, bool recursive, const AcceptedExtensions& accepted,
                                  const platform::OpenFolder* root, std::vector<FoundInput>& candidates,
                                  const core::AnalysisContext& context) {
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::AnalysisProgress progress(context, core::AnalysisStep::discover_files, core::Progress::count(0, std::nullopt));
  TARVIX_TRY(core::check_cancelled(context.cancel));
  {
    core::ProgressBatch batch(progress, core::kItemBatchSize);
    InputWalk walk(recursive, accepted, root, candidates, context, batch);
    TARVIX_TRY(walk.run(directory));
  }
  TARVIX_TRY(core::check_cancelled(context.cancel));
  core::finish_analysis_progress(progress);
  TARVIX_TRY(core::check_cancelled(context.cancel));
  return {};
}

}  // namespace tarvix::project
