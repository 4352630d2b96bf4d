/*
 * Turns folder descriptors into shared handles and names places through them. The ways of opening
 * a folder end in `adopt`, which checks the descriptor and records the folder's identity in a
 * State that copies of the handle share. A Location then carries up to two anchors: the folder it
 * is named beneath, and a held folder with its own path below it. Joining, taking the parent and
 * the other derivations copy the place and must keep both paths in step.
 */
#include "platform/open_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/core_error.hpp"
#include "platform/entered_folders.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/path_resolution.hpp"

namespace tarvix::platform {

struct OpenFolder::State {
  std::filesystem::path path;
  OwnedDescriptor descriptor;
  FolderIdentity identity;
  // Mutable because handles reach the State as const; the flag lets the first caller fill
  // `entered` exactly once.
  mutable std::once_flag entered_made;
  mutable std::unique_ptr<FoldersEnteredFrom> entered;
};

std::expected<OpenFolder, std::error_code> OpenFolder::adopt(int descriptor, std::filesystem::path path) {
  // Owned before the first check, so that each early return closes the descriptor.
  OwnedDescriptor owned(descriptor);
  struct stat status {};
  if (::fstat(owned.get(), &status) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  state->descriptor = std::move(owned);
  // Read from the descriptor, not the path, so renaming the folder meanwhile cannot change which
  // folder is recorded.
  state->identity = identity_of(status);
  return OpenFolder(std::move(state));
}

std::expected<OpenFolder, std::error_code> OpenFolder::adopt_shared(int descriptor, std::filesystem::path path) {
  auto adopted = adopt(descriptor, std::move(path));
  if (!adopted) return adopted;
  // Weak, so that a folder is closed once no input entered in it is left.
  static std::mutex lock;
  static std::map<FolderIdentity, std::weak_ptr<const State>> held;
  static std::size_t live_at_last_sweep = 0;
  const std::lock_guard guard(lock);
  auto& slot = held[adopted->identity()];
  // When a live State is found, `adopted` goes out of scope with the new descriptor and closes it;
  // the path given now is dropped for the one first recorded.
  if (auto kept = slot.lock()) return OpenFolder(std::move(kept));
  slot = adopted->state_;
  // Expired entries are swept only once the table has outgrown twice its last live count plus 16,
  // which keeps the cost per call low: first at 17 entries, and after a sweep that leaves 10, at
  // 37.
  if (held.size() > 2 * live_at_last_sweep + 16) {
    std::erase_if(held, [](const auto& entry) { return entry.second.expired(); });
    live_at_last_sweep = held.size();
  }
  return adopted;
}

std::expected<OpenFolder, std::error_code> OpenFolder::open(const std::filesystem::path& resolved) {
  const int descriptor = ::open(resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(last_os_error());
  return adopt(descriptor, resolved);
}

namespace {

// The folder `name` directly in the folder open at `folder`, entered without following a link: a link
// there fails with ELOOP, whatever it leads to.
std::expected<OwnedDescriptor, std::error_code> open_subfolder_no_link(int folder, const std::string& name) {
  const int next = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next >= 0) return OwnedDescriptor(next);
  // Saved before fstatat, which may overwrite errno. With O_DIRECTORY a link fails as "not a
  // directory", just as a plain file does, so the second look tells them apart.
  const std::error_code error = last_os_error();
  struct stat status {};
  const bool link = ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
  return std::unexpected(error == std::errc::not_a_directory && link
                             ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
                             : error);
}

}  // namespace

std::expected<OpenFolder, std::error_code> OpenFolder::open_following_no_link(const std::filesystem::path& resolved) {
  OwnedDescriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(last_os_error());
  // Entered one name at a time because O_NOFOLLOW guards only the last component of a path. Each
  // assignment to `folder` closes the level above.
  for (const std::string& name : path_names(resolved)) {
    // Refused because ".." would climb out of the folder just entered.
    if (name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto next = open_subfolder_no_link(folder.get(), name);
    if (!next) return std::unexpected(next.error());
    folder = *std::move(next);
  }
  return adopt(folder.release(), resolved.lexically_normal());
}

std::expected<OpenFolder, std::error_code> OpenFolder::open_subfolder_following_no_link(const std::string& name) const {
  auto opened = open_subfolder_no_link(descriptor(), name);
  if (!opened) return std::unexpected(opened.error());
  return adopt(opened->release(), path() / name);
}

const std::filesystem::path& OpenFolder::path() const { return state_->path; }
FolderIdentity OpenFolder::identity() const { return state_->identity; }
int OpenFolder::descriptor() const { return state_->descriptor.get(); }

FoldersEnteredFrom& OpenFolder::folders_entered_from() const {
  std::call_once(state_->entered_made, [this] { state_->entered = std::make_unique<FoldersEnteredFrom>(); });
  return *state_->entered;
}

Location OpenFolder::operator/(const std::filesystem::path& relative) const { return Location(*this, relative); }

Location::Location(OpenFolder folder, std::filesystem::path relative)
    : folder_(std::move(folder)), path_(std::move(relative)) {}

Location Location::outside_held(std::filesystem::path path, OpenFolder held, std::filesystem::path below,
                                std::optional<FolderIdentity> identity) {
  // Built from the path alone, so `folder()` stays null and the place compares as one named by
  // path.
  Location place(std::move(path));
  place.held_ = std::move(held);
  place.held_below_ = std::move(below);
  place.held_identity_ = identity;
  return place;
}

Location Location::held_beneath(const Location& folder, OpenFolder held) {
  Location place = folder;
  place.held_ = std::move(held);
  place.held_below_.clear();
  place.held_identity_.reset();
  return place;
}

Location Location::entered_as(FolderIdentity identity) const {
  Location place = *this;
  // Without a held folder the identity is dropped and the copy equals the original.
  if (place.held_) place.held_identity_ = identity;
  return place;
}

std::filesystem::path Location::shown() const {
  if (!folder_) return path_;
  // Joining an empty path would add a trailing slash: "/p" would show as "/p/".
  if (path_.empty()) return folder_->path();
  return folder_->path() / path_;
}

Location Location::operator/(const std::filesystem::path& more) const {
  Location joined = *this;
  joined.path_ = path_.empty() && folder_ ? more : path_ / more;
  if (held_) {
    joined.held_below_ = held_below_.empty() ? more : held_below_ / more;
    // The identity belongs to the place joined onto, not to the one below it.
    joined.held_identity_.reset();
  }
  return joined;
}

bool operator==(const Location& a, const Location& b) {
  // The held parts are not compared, so a place equals its copy from `entered_as`.
  if (a.folder_.has_value() != b.folder_.has_value() || a.path_ != b.path_) return false;
  return !a.folder_ || a.folder_->identity() == b.folder_->identity();
}

Location Location::parent_path() const {
  Location parent = *this;
  parent.path_ = path_.parent_path();
  // Above the held folder the place is named by path again.
  if (held_ && held_below_.empty()) parent.held_.reset();
  // A file held at "a/f" gets "a", and one at "f" gets the empty path, the held folder itself.
  parent.held_below_ = held_below_.parent_path();
  parent.held_identity_.reset();
  return parent;
}

}  // namespace tarvix::platform
