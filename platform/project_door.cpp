#include "platform/project_door.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <utility>

#include "platform/core_error.hpp"
#include "platform/door_testing.hpp"
#include "platform/io_stream.hpp"
#include "platform/open_folder.hpp"
#include "platform/owned_descriptor.hpp"
#include "platform/path_destination.hpp"
#include "platform/path_resolution.hpp"

namespace tarvix::platform {
namespace {

std::atomic<bool> openat2_missing{false};

std::error_code leads_outside() { return make_error_code(IoFailure::leads_outside_project); }

bool use_openat2() { return !door_walk_forced_for_testing() && !openat2_missing.load(); }

// openat2 beneath `root`; -1 with errno set. A system without the call (or a sandbox that forbids it)
// switches the whole process to the walk.
int open_beneath_with_openat2(int root, const std::filesystem::path& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = relative.empty() ? "." : relative.c_str();
  while (true) {
    const long descriptor = ::syscall(SYS_openat2, root, name, &how, sizeof how);
    if (descriptor >= 0) return static_cast<int>(descriptor);
    if (errno != EINTR) break;
  }
  if (errno == ENOSYS || errno == EPERM) openat2_missing.store(true);
  return -1;
}

// As many links as the system itself follows in one path.
constexpr int kMostLinksFollowed = 40;

// The text of the link `name` in `folder`.
std::expected<std::string, std::error_code> link_text(int folder, const std::string& name) {
  std::string text(4096, '\0');
  const ssize_t length = ::readlinkat(folder, name.c_str(), text.data(), text.size());
  if (length < 0) return std::unexpected(last_os_error());
  if (static_cast<std::size_t>(length) == text.size()) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

namespace {

// Where a walk from a held folder (the root) stands, as the system's own walk would: each folder it
// went through is held by descriptor, so ".." returns to the real folder it came from, even when a
// link led there, and a link's target is walked on from the folder that holds the link. A ".." above
// the root, or an absolute target (walked from "/"), takes the walk outside; reaching a folder that is
// the root, told by its identity, brings it back beneath, whatever spelling led there.
class WalkPosition {
 public:
  explicit WalkPosition(const OpenFolder& root) : root_(&root) {}
  // A walk that begins at the system's root, its path known from there; `root` may be none.
  static std::expected<WalkPosition, std::error_code> from_system_root(const OpenFolder* root) {
    WalkPosition position(root);
    if (const auto error = position.restart_from_system_root()) return std::unexpected(error);
    return position;
  }
  // A walk that begins at a held folder (the root, or one held outside) whose real path is `real`.
  static std::expected<WalkPosition, std::error_code> from_held_folder(const OpenFolder* root, const OpenFolder& folder,
                                                                       std::filesystem::path real) {
    WalkPosition position(root);
    if (const auto error = position.stand_at(::fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0)))
      return std::unexpected(error);
    (position.inside() ? position.root_real_path_ : position.outside_real_path_) = std::move(real);
    return position;
  }

  bool inside() const { return outside_base_.get() < 0; }
  bool at_root() const { return inside() && folders_.empty(); }
  // The folder reached.
  int descriptor() const {
    if (!folders_.empty()) return folders_.back().get();
    return inside() ? root_->descriptor() : outside_base_.get();
  }
  // The names below the root of the folder reached; meaningful only inside.
  std::filesystem::path below_root() const {
    std::filesystem::path below;
    for (const std::string& name : names_) below /= name;
    return below;
  }

  // The identities of the folders the walk holds beneath the root, from the one directly in it down;
  // none outside. A folder that cannot be looked at ends the list there.
  std::vector<FolderIdentity> identities_below_root() const {
    std::vector<FolderIdentity> identities;
    if (!inside()) return identities;
    for (const OwnedDescriptor& folder : folders_) {
      struct stat status {};
      if (::fstat(folder.get(), &status) != 0) break;
      identities.push_back(identity_of(status));
    }
    return identities;
  }

  // The real path of the folder reached, every link resolved, when the walk began at the system's
  // root (a walk from the held folder knows no path above it).
  std::filesystem::path real_path() const {
    std::filesystem::path path = inside() ? root_real_path_ : outside_real_path_;
    for (const std::string& name : names_) path /= name;
    return path;
  }

  // Steps into `folder`, a real folder (not a link) that `name` names in the folder reached.
  std::error_code enter(OwnedDescriptor folder, std::string name) {
    if (!inside()) {
      const auto root = is_root(folder.get());
      if (!root) return root.error();
      if (*root) {
        root_real_path_ = real_path() / name;
        return stand_at_root();
      }
    }
    folders_.push_back(std::move(folder));
    names_.push_back(std::move(name));
    return {};
  }

  // "..": back to the folder the walk came from, or the real parent of the first one it holds.
  std::error_code climb() {
    if (folders_.empty()) {
      const std::filesystem::path here = inside() ? root_real_path_ : outside_real_path_;
      const std::filesystem::path parent = here.parent_path();
      if (const auto error = stand_at(::openat(descriptor(), "..", kLookAtFolder))) return error;
      (inside() ? root_real_path_ : outside_real_path_) = parent;
      return {};
    }
    folders_.pop_back();
    names_.pop_back();
    return {};
  }

  // For an absolute target: the walk goes on from the file system's root.
  std::error_code restart_from_system_root() {
    if (const auto error = stand_at(::open("/", kLookAtFolder))) return error;
    (inside() ? root_real_path_ : outside_real_path_) = "/";
    return {};
  }

 private:
  static constexpr int kLookAtFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;

  explicit WalkPosition(const OpenFolder* root) : root_(root) {}

  std::expected<bool, std::error_code> is_root(int folder) const {
    struct stat status {};
    if (::fstat(folder, &status) != 0) return std::unexpected(last_os_error());
    return identity_of(status) == root_identity();
  }

  // Stands at `descriptor` (just opened; -1 with errno set when that failed), nothing held above it.
  std::error_code stand_at(int descriptor) {
    if (descriptor < 0) return last_os_error();
    OwnedDescriptor folder(descriptor);
    const auto root = is_root(folder.get());
    if (!root) return root.error();
    if (*root) return stand_at_root();
    folders_.clear();
    names_.clear();
    outside_base_ = std::move(folder);
    return {};
  }

  std::error_code stand_at_root() {
    folders_.clear();
    names_.clear();
    outside_base_ = OwnedDescriptor();
    return {};
  }

  // A walk without a held folder compares against an identity no folder has.
  FolderIdentity root_identity() const { return root_ ? root_->identity() : FolderIdentity{~0ULL, ~0ULL}; }

  const OpenFolder* root_;
  std::filesystem::path root_real_path_;     // known once a walk from the system's root reached it
  std::filesystem::path outside_real_path_;  // the real path of the first folder held outside
  OwnedDescriptor outside_base_;  // the first folder held outside the root; none inside
  std::vector<OwnedDescriptor> folders_;
  std::vector<std::string> names_;
};

// A name the walk has still to take, from the path as given or from a link's target.
struct WalkName {
  std::string name;
  std::size_t spelled;  // the index of the given name it stands for
  bool through_link;    // met while walking a link's target
};

std::deque<WalkName> names_to_walk(const std::filesystem::path& relative) {
  const std::vector<std::string> given = path_names(relative);
  std::deque<WalkName> pending;
  for (std::size_t i = 0; i < given.size(); ++i) pending.push_back(WalkName{given[i], i, false});
  return pending;
}

// Follows `link`, met in the folder the walk reached: its target's names go before the rest of the
// walk, taken on from that folder, or from "/" when the target is absolute.
std::error_code follow_link(WalkPosition& position, const WalkName& link, std::deque<WalkName>& pending,
                            int& links_followed) {
  if (++links_followed > kMostLinksFollowed) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  const auto text = link_text(position.descriptor(), link.name);
  if (!text) return text.error();
  const std::filesystem::path target(*text);
  if (target.is_absolute()) {
    if (const auto error = position.restart_from_system_root()) return error;
  }
  const std::vector<std::string> names = path_names(target);
  for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_front(WalkName{*it, link.spelled, true});
  return {};
}

// What a name met outside the root is; there the walk only looks.
enum class LookedOutside { folder_entered, link, leads_out };

LookedOutside look_outside(WalkPosition& position, const std::string& name) {
  struct stat status {};
  if (::fstatat(position.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return LookedOutside::leads_out;
  if (S_ISLNK(status.st_mode)) return LookedOutside::link;
  if (!S_ISDIR(status.st_mode)) return LookedOutside::leads_out;
  const int folder = ::openat(position.descriptor(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0 || position.enter(OwnedDescriptor(folder), name)) return LookedOutside::leads_out;
  return LookedOutside::folder_entered;
}

bool is_link_at(int folder, const std::string& name) {
  struct stat status {};
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

bool is_link(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && S_ISLNK(status.st_mode);
}

// Opens `relative` below the root one name at a time, the system following no link on the way: each
// link met is read and its target walked on as the system would. Outside the root the walk only
// looks, so a link that comes back in is followed and one that ends outside is refused; the final
// call is made only from a folder beneath the root.
std::expected<OwnedDescriptor, std::error_code> open_beneath_by_walk(const OpenFolder& root,
                                                                     const std::filesystem::path& relative,
                                                                     int flags, mode_t mode) {
  std::deque<WalkName> pending = names_to_walk(relative);
  WalkPosition position(root);
  const bool follow_final_link = (flags & O_NOFOLLOW) == 0;
  int links_followed = 0;
  while (true) {
    if (pending.empty()) {
      if (!position.inside()) return std::unexpected(leads_outside());
      const int descriptor = ::openat(position.descriptor(), ".", flags | O_CLOEXEC, mode);
      if (descriptor < 0) return std::unexpected(last_os_error());
      return OwnedDescriptor(descriptor);
    }
    const WalkName name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (name.name == "..") {
      // A path as given never climbs above the root; a link's target may, and come back in.
      if (!name.through_link && position.at_root()) return std::unexpected(leads_outside());
      if (const auto error = position.climb()) return std::unexpected(error);
      continue;
    }
    if (!position.inside()) {
      const LookedOutside looked = look_outside(position, name.name);
      if (looked == LookedOutside::folder_entered) continue;
      if (looked == LookedOutside::leads_out || (last && !follow_final_link)) return std::unexpected(leads_outside());
    } else {
      const int at = position.descriptor();
      const int step_flags = last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW;
      const int descriptor = ::openat(at, name.name.c_str(), step_flags | O_CLOEXEC, mode);
      if (descriptor >= 0) {
        OwnedDescriptor opened(descriptor);
        // O_PATH with O_NOFOLLOW opens a link itself; a caller who asked to follow it goes on below.
        const bool link_opened = last && follow_final_link && (flags & O_PATH) != 0 && is_link(opened.get());
        if (!link_opened) {
          if (last) return opened;
          if (const auto error = position.enter(std::move(opened), name.name)) return std::unexpected(error);
          continue;
        }
      } else {
        const int error = errno;
        if ((error != ELOOP && error != ENOTDIR) || (last && !follow_final_link) || !is_link_at(at, name.name))
          return std::unexpected(std::error_code(error, std::system_category()));
      }
    }
    if (const auto error = follow_link(position, name, pending, links_followed)) return std::unexpected(error);
  }
}

// A `..` resolved while anything is renamed on the machine makes openat2 answer EAGAIN; a few calls
// more nearly always pass, and the walk takes over when they do not.
constexpr int kOpenat2Attempts = 8;

std::expected<OwnedDescriptor, std::error_code> open_beneath(const OpenFolder& root,
                                                             const std::filesystem::path& relative, int flags,
                                                             mode_t mode) {
  if (use_openat2()) {
    int descriptor = -1;
    for (int attempt = 0; attempt < kOpenat2Attempts; ++attempt) {
      descriptor = open_beneath_with_openat2(root.descriptor(), relative, flags, mode);
      if (descriptor >= 0) return OwnedDescriptor(descriptor);
      if (errno != EAGAIN) break;
    }
    // EXDEV: a link or ".." on the way climbs above the root or is absolute; the walk follows it when
    // it comes back inside.
    if (errno != EXDEV && errno != EAGAIN && use_openat2()) return std::unexpected(last_os_error());
  }
  return open_beneath_by_walk(root, relative, flags, mode);
}

// The folder a call on one place is made in, as a descriptor, and the place's last component in it.
// Outside the door the folder is the working folder and the name the whole path.
struct FolderAndName {
  std::optional<OpenFolder> root;  // keeps the root descriptor open while the call runs
  OwnedDescriptor folder;
  int at = AT_FDCWD;
  std::string name;
};

std::expected<FolderAndName, std::error_code> folder_and_name_of(const Location& place) {
  FolderAndName call;
  if (place.path().native().find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (const OpenFolder* held = place.held_folder()) {
    call.root = *held;
    call.at = held->descriptor();
    call.name = place.below_held().empty() ? std::string(".") : place.below_held().string();
    return call;
  }
  if (place.folder() == nullptr) {
    call.name = place.path().string();
    return call;
  }
  call.root = *place.folder();
  const std::filesystem::path& relative = place.path();
  std::filesystem::path parent = relative.parent_path();
  std::string name = relative.filename().string();
  if (name.empty()) {  // the root itself, or a path ending in a separator
    name.push_back('.');  // not assigned: g++ 12 warns falsely of overlap on the inlined assignment
    if (!relative.empty()) parent = relative;
  }
  call.name = std::move(name);
  // A name directly in the held folder is called on its descriptor: nothing on the way to resolve.
  if (parent.empty()) {
    call.at = call.root->descriptor();
    return call;
  }
  auto folder = open_beneath(*call.root, parent, O_PATH | O_DIRECTORY, 0);
  if (!folder) return std::unexpected(folder.error());
  call.at = folder->get();
  call.folder = std::move(*folder);
  return call;
}

std::error_code result_of(int status) { return status == 0 ? std::error_code() : last_os_error(); }

}  // namespace

namespace {

bool missing_error(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// What the walk below a folder found: where the place leads, and the names below the folder it reaches
// (the rest as spelled after the first missing part).
struct WalkedPlace {
  PlaceDestination destination;
  std::filesystem::path below;
};

// Walks `relative` below `folder` as the door's own walk does, looking only: each name is looked at
// without following it, a link is read and its target walked on as the system would, so what it
// reaches is judged by the folders' identities, never by its spelling. Each name met carries the name
// of the path as spelled that it stands for, so that a link leading out is told by its own spelled part.
std::expected<WalkedPlace, PathPartError> walk_place(const OpenFolder& folder, const std::filesystem::path& relative,
                                                    LinksOnTheWay links) {
  // The program names no place below a folder as absolute or through "..": such a path, a corrupt
  // record's or an older layout's, leads out by its text whatever it reaches.
  if (climbs_or_is_absolute(relative)) return WalkedPlace{PlaceDestination{false, relative, true}, {}};
  const std::vector<std::string> given = path_names(relative);
  std::deque<WalkName> pending = names_to_walk(relative);
  const auto spelled_part = [&](std::size_t last) {
    std::filesystem::path part;
    for (std::size_t i = 0; i <= last; ++i) part /= given[i];
    return part;
  };
  const auto leading_out = [&](std::size_t last) {
    return WalkedPlace{PlaceDestination{false, spelled_part(last), false}, {}};
  };
  WalkPosition position(folder);
  // The names below the folder reached so far, then `rest` as spelled.
  const auto reached_path = [&](const std::deque<WalkName>& rest) {
    std::filesystem::path below = position.below_root();
    for (const WalkName& name : rest) below /= name.name;
    return below;
  };
  std::size_t left_by = 0;  // the spelled name walked when the walk last stood inside
  int links_followed = 0;
  while (!pending.empty()) {
    WalkName name = std::move(pending.front());
    pending.pop_front();
    if (position.inside()) left_by = name.spelled;
    const auto failed = [&](std::error_code error) { return std::unexpected(PathPartError{spelled_part(name.spelled), error}); };
    if (name.name == "..") {  // only from a link's target: the path as given has none
      if (const auto error = position.climb()) return failed(error);
      continue;
    }
    if (!position.inside()) {
      const LookedOutside looked = look_outside(position, name.name);
      if (looked == LookedOutside::folder_entered) continue;
      if (looked == LookedOutside::leads_out) return leading_out(left_by);
    } else {
      const int at = position.descriptor();
      struct stat status {};
      if (::fstatat(at, name.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const std::error_code error = last_os_error();
        if (!missing_error(error)) return failed(error);
        // A link that leads nowhere leads out: what a write through it makes is not known here.
        if (name.through_link) return leading_out(name.spelled);
        pending.push_front(std::move(name));
        return WalkedPlace{PlaceDestination{false, std::nullopt, false}, reached_path(pending)};
      }
      if (!S_ISLNK(status.st_mode)) {
        // The last name ends the walk; below anything but a folder nothing exists.
        if (pending.empty() || !S_ISDIR(status.st_mode)) {
          const bool exists = pending.empty();
          pending.push_front(std::move(name));
          return WalkedPlace{PlaceDestination{exists, std::nullopt, false}, reached_path(pending)};
        }
        const int next = ::openat(at, name.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return failed(last_os_error());
        if (const auto error = position.enter(OwnedDescriptor(next), name.name)) return failed(error);
        continue;
      }
      if (links == LinksOnTheWay::refused) return leading_out(name.spelled);
    }
    if (const auto error = follow_link(position, name, pending, links_followed)) return failed(error);
  }
  if (!position.inside()) return leading_out(left_by);
  return WalkedPlace{PlaceDestination{true, std::nullopt, false}, reached_path(pending)};
}

std::expected<WalkedPlace, PathPartError> walk_place(const Location& place, LinksOnTheWay links) {
  if (place.folder() == nullptr) return std::unexpected(PathPartError{place.path(), std::make_error_code(std::errc::invalid_argument)});
  return walk_place(*place.folder(), place.path(), links);
}

}  // namespace

namespace {

// Where the walk of a typed path stands: beneath the root (names below it) or outside (a real path).
struct WalkReached {
  bool inside = false;
  std::filesystem::path below;  // inside: the names below the root
  std::filesystem::path real;
  std::vector<FolderIdentity> folders;  // inside: the folders held below the root, the one reached last
};

WalkReached reached_by(const WalkPosition& position) {
  return WalkReached{position.inside(), position.inside() ? position.below_root() : std::filesystem::path(),
                     position.real_path(), position.identities_below_root()};
}

// An input found outside, held where the walk found it: the folder reached, or the one holding the
// file (whose identity is kept), so that later calls are made there and never follow its path again.
std::expected<EnteredPath, std::error_code> held_outside(const WalkPosition& position, std::optional<std::string> file,
                                                         const struct stat& status) {
  const int copy = ::fcntl(position.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_os_error());
  auto folder = OpenFolder::adopt_shared(copy, position.real_path());
  if (!folder) return std::unexpected(folder.error());
  std::filesystem::path real = position.real_path();
  if (!file) {
    return EnteredPath{Location::outside_held(real, *std::move(folder), {}, std::nullopt), true, real, {}, {}, nullptr};
  }
  real /= *file;
  Location place = Location::outside_held(real, *std::move(folder), *file, identity_of(status));
  return EnteredPath{std::move(place), true, real, {}, {}, nullptr};
}

EnteredPath entered(const OpenFolder* root, WalkReached reached, const std::deque<WalkName>& rest, bool exists) {
  for (const WalkName& name : rest) {
    reached.below /= name.name;
    reached.real /= name.name;
  }
  if (!reached.inside) return EnteredPath{Location::outside(reached.real), exists, reached.real, {}, {}, nullptr};
  // With no name after it, the folder reached last is the place itself, not one that holds it.
  if (rest.empty() && !reached.folders.empty()) reached.folders.pop_back();
  return EnteredPath{Location(*root, std::move(reached.below)), exists, std::move(reached.real),
                     std::move(reached.folders), {}, nullptr};
}

}  // namespace

namespace {

// What a walk entering a typed path keeps beside its position: the names it took at the root, and
// the answer for a last name kept that is a link, once the walk goes on through it.
struct WalkRecord {
  std::vector<std::string> taken_at_root;
  std::optional<EnteredPath> kept_link;
};

// Walks `pending`, the last names of `absolute` (the spelling failures are named by), from `position`
// one name at a time, the system following no link (see enter_typed_path).
std::expected<EnteredPath, PathPartError> walk_entering(WalkPosition& position, const std::filesystem::path& absolute,
                                                        std::deque<WalkName> pending, const OpenFolder* root,
                                                        FinalName final_name, WalkRecord& record) {
  const std::vector<std::string> given = path_names(absolute.relative_path());
  const auto spelled_part = [&](std::size_t last) {
    std::filesystem::path part = absolute.root_path();
    for (std::size_t i = 0; i <= last && i < given.size(); ++i) part /= given[i];
    return part;
  };
  // Where the walk stood before it followed the typed name it is in, when that name is a link: a link
  // that leads nowhere is kept as spelled, with the rest of the typed names after it.
  std::optional<WalkReached> before_link;
  const auto missing_from = [&](const WalkName& name) {
    if (!name.through_link) {
      std::deque<WalkName> rest{name};
      rest.insert(rest.end(), pending.begin(), pending.end());
      return entered(root, reached_by(position), rest, false);
    }
    std::deque<WalkName> rest;
    for (std::size_t i = name.spelled; i < given.size(); ++i) rest.push_back(WalkName{given[i], i, false});
    return entered(root, *before_link, rest, false);
  };
  // An input outside (a link in its last name followed) is held where it is found; an export
  // destination, whose last name is kept, is held by its own judge.
  const auto holds_input = [&](const WalkPosition& reached) { return !reached.inside() && final_name == FinalName::followed; };
  const auto held_or_failed = [&](std::expected<EnteredPath, std::error_code> held) -> std::expected<EnteredPath, PathPartError> {
    if (!held) return std::unexpected(PathPartError{absolute, held.error()});
    return *std::move(held);
  };
  int links_followed = 0;
  while (!pending.empty()) {
    WalkName name = std::move(pending.front());
    pending.pop_front();
    const auto failed = [&](std::error_code error) { return std::unexpected(PathPartError{spelled_part(name.spelled), error}); };
    if (!name.through_link) before_link.reset();
    if (name.name == "..") {
      if (const auto error = position.climb()) return failed(error);
      continue;
    }
    if (position.at_root()) record.taken_at_root.push_back(name.name);
    const int at = position.descriptor();
    OwnedDescriptor opened(::openat(at, name.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (opened.get() < 0 || ::fstat(opened.get(), &status) != 0) {
      const std::error_code error = last_os_error();
      if (!missing_error(error)) return failed(error);
      return missing_from(name);
    }
    if (S_ISDIR(status.st_mode)) {
      if (const auto error = position.enter(std::move(opened), name.name)) return failed(error);
      continue;
    }
    const bool last = pending.empty();
    if (!S_ISLNK(status.st_mode) || (last && !name.through_link && final_name == FinalName::kept)) {
      // Below anything but a folder nothing can exist, nor be made.
      if (!last) return failed(std::make_error_code(std::errc::not_a_directory));
      if (holds_input(position)) return held_or_failed(held_outside(position, name.name, status));
      EnteredPath here = entered(root, reached_by(position), {name}, true);
      if (!S_ISLNK(status.st_mode)) return here;
      // A kept link: the walk goes on through it, in the same walk, to say where it leads.
      here.names_taken_at_root = record.taken_at_root;
      record.kept_link = std::move(here);
    }
    if (!name.through_link) before_link = reached_by(position);
    if (const auto error = follow_link(position, name, pending, links_followed)) return failed(error);
  }
  if (holds_input(position)) {
    struct stat status {};
    return held_or_failed(held_outside(position, std::nullopt, status));
  }
  return entered(root, reached_by(position), {}, true);
}

// The walk of `pending` from `position`, with the names it took at the root kept in its answer; a
// kept last link answers with what it is, and where it leads beside it.
std::expected<EnteredPath, PathPartError> enter_walking(WalkPosition position, const std::filesystem::path& absolute,
                                                        std::deque<WalkName> pending, const OpenFolder* root,
                                                        FinalName final_name) {
  WalkRecord record;
  auto walked = walk_entering(position, absolute, std::move(pending), root, final_name, record);
  if (!walked) return walked;
  walked->names_taken_at_root = std::move(record.taken_at_root);
  if (!record.kept_link) return walked;
  record.kept_link->link_reached = std::make_shared<const EnteredPath>(*std::move(walked));
  return *std::move(record.kept_link);
}

}  // namespace

std::expected<EnteredPath, PathPartError> enter_typed_path(const std::filesystem::path& typed, const OpenFolder* root,
                                                           FinalName final_name) {
  if (typed.native().find('\0') != std::string::npos)
    return std::unexpected(PathPartError{typed, std::make_error_code(std::errc::invalid_argument)});
  std::filesystem::path absolute = typed;
  if (!typed.is_absolute()) {
    std::error_code error;
    absolute = std::filesystem::current_path(error) / typed;
    if (error) return std::unexpected(PathPartError{".", error});
  }
  auto started = WalkPosition::from_system_root(root);
  if (!started) return std::unexpected(PathPartError{"/", started.error()});
  return enter_walking(*std::move(started), absolute, names_to_walk(absolute.relative_path()), root, final_name);
}

std::expected<EnteredPath, PathPartError> enter_held_place(const Location& place, const OpenFolder* root,
                                                           FinalName final_name) {
  const OpenFolder* start = place.held_folder() != nullptr ? place.held_folder() : place.folder();
  const std::filesystem::path& below = place.held_folder() != nullptr ? place.below_held() : place.path();
  const std::filesystem::path absolute = place.shown();
  if (start == nullptr || below.is_absolute() || !absolute.is_absolute() ||
      absolute.native().find('\0') != std::string::npos)
    return std::unexpected(PathPartError{absolute, std::make_error_code(std::errc::invalid_argument)});
  // The held folder's real path: the place's own, without the names below it.
  const std::vector<std::string> all = path_names(absolute.relative_path());
  const std::vector<std::string> names = path_names(below);
  if (names.size() > all.size())
    return std::unexpected(PathPartError{absolute, std::make_error_code(std::errc::invalid_argument)});
  const std::size_t first = all.size() - names.size();
  std::filesystem::path real = absolute.root_path();
  for (std::size_t i = 0; i < first; ++i) real /= all[i];
  auto started = WalkPosition::from_held_folder(root, *start, real);
  if (!started) return std::unexpected(PathPartError{real, started.error()});
  std::deque<WalkName> pending;
  for (std::size_t i = 0; i < names.size(); ++i) pending.push_back(WalkName{names[i], first + i, false});
  return enter_walking(*std::move(started), absolute, std::move(pending), root, final_name);
}

std::expected<PlaceDestination, PathPartError> where_place_leads(const Location& place, LinksOnTheWay links) {
  // The common case, a place that exists inside, costs one call beneath the folder.
  if (links == LinksOnTheWay::followed_inside && place.folder() != nullptr && !climbs_or_is_absolute(place.path())) {
    if (auto opened = open_beneath(*place.folder(), place.path(), O_PATH, 0))
      return PlaceDestination{true, std::nullopt, false};
  }
  auto walked = walk_place(place, links);
  if (!walked) return std::unexpected(walked.error());
  return walked->destination;
}

std::expected<std::optional<std::filesystem::path>, PathPartError> place_below_its_folder(const Location& place) {
  auto walked = walk_place(place, LinksOnTheWay::followed_inside);
  if (!walked) return std::unexpected(walked.error());
  if (walked->destination.leading_out) return std::nullopt;
  return std::move(walked->below);
}

std::optional<std::filesystem::path> part_leading_out(const Location& place) {
  if (place.folder() == nullptr) return std::nullopt;
  const auto destination = walk_place(place, LinksOnTheWay::followed_inside);
  if (!destination) return std::nullopt;
  return destination->destination.leading_out;
}

std::expected<OpenFolder, std::error_code> open_folder_through_door(const Location& place, bool follow_final_link) {
  const auto opened = open_through_door(place, O_PATH | O_DIRECTORY | (follow_final_link ? 0 : O_NOFOLLOW));
  if (!opened) return std::unexpected(opened.error());
  return OpenFolder::adopt(*opened, place.shown());
}

namespace {

// An outside place entered and held is opened in the folder held, never by its path; a file opened
// there that is not the one entered (swapped or replaced since) is refused, never read.
std::expected<int, std::error_code> open_held_outside(const Location& place, int flags, mode_t mode) {
  const auto call = folder_and_name_of(place);
  if (!call) return std::unexpected(call.error());
  OwnedDescriptor opened(::openat(call->at, call->name.c_str(), flags | O_CLOEXEC, mode));
  if (opened.get() < 0) return std::unexpected(last_os_error());
  if (place.held_identity()) {
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) return std::unexpected(last_os_error());
    if (identity_of(status) != *place.held_identity()) return std::unexpected(make_error_code(IoFailure::replaced_since_entered));
  }
  return opened.release();
}

}  // namespace

std::expected<int, std::error_code> open_through_door(const Location& place, int flags, mode_t mode) {
  if (place.path().native().find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (place.held_folder() != nullptr) return open_held_outside(place, flags, mode);
  if (place.folder() == nullptr) {
    const int descriptor = ::open(place.path().c_str(), flags | O_CLOEXEC, mode);
    if (descriptor < 0) return std::unexpected(last_os_error());
    return descriptor;
  }
  auto descriptor = open_beneath(*place.folder(), place.path(), flags, mode);
  if (!descriptor) return std::unexpected(descriptor.error());
  return descriptor->release();
}

std::error_code make_folder_through_door(const Location& place, mode_t mode) {
  reach_pause_point("mkdir", place.shown_string());
  const auto call = folder_and_name_of(place);
  if (!call) return call.error();
  return result_of(::mkdirat(call->at, call->name.c_str(), mode));
}

std::error_code remove_folder_through_door(const Location& place) {
  reach_pause_point("rmdir", place.shown_string());
  const auto call = folder_and_name_of(place);
  if (!call) return call.error();
  return result_of(::unlinkat(call->at, call->name.c_str(), AT_REMOVEDIR));
}

std::error_code remove_file_through_door(const Location& place) {
  reach_pause_point("unlink", place.shown_string());
  const auto call = folder_and_name_of(place);
  if (!call) return call.error();
  return result_of(::unlinkat(call->at, call->name.c_str(), 0));
}

std::error_code link_through_door(const Location& from, const Location& to) {
  reach_pause_point("link", from.shown_string());
  const auto source = folder_and_name_of(from);
  if (!source) return source.error();
  const auto target = folder_and_name_of(to);
  if (!target) return target.error();
  return result_of(::linkat(source->at, source->name.c_str(), target->at, target->name.c_str(), 0));
}

std::error_code rename_through_door(const Location& from, const Location& to, unsigned int flags) {
  reach_pause_point("rename", from.shown_string());
  const auto source = folder_and_name_of(from);
  if (!source) return source.error();
  const auto target = folder_and_name_of(to);
  if (!target) return target.error();
  return result_of(::renameat2(source->at, source->name.c_str(), target->at, target->name.c_str(), flags));
}

std::expected<std::filesystem::path, std::error_code> link_target_through_door(const Location& place) {
  auto call = folder_and_name_of(place);
  if (!call) return std::unexpected(call.error());
  auto text = link_text(call->at, call->name);
  if (!text) return std::unexpected(text.error());
  return std::filesystem::path(*std::move(text));
}

std::expected<struct stat, std::error_code> status_through_door(const Location& place, bool follow_final_link) {
  struct stat status {};
  if (follow_final_link && place.folder() == nullptr && place.held_folder() == nullptr) {
    // A plain path has no root to stay beneath: one call answers.
    if (place.path().native().find('\0') != std::string::npos)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (::stat(place.path().c_str(), &status) != 0) return std::unexpected(last_os_error());
    return status;
  }
  if (follow_final_link) {
    // Following the last link must stay beneath the root as well: open it through the door.
    const auto descriptor = open_through_door(place, O_PATH);
    if (!descriptor) return std::unexpected(descriptor.error());
    const OwnedDescriptor owned(*descriptor);
    if (::fstat(owned.get(), &status) != 0) return std::unexpected(last_os_error());
    return status;
  }
  const auto call = folder_and_name_of(place);
  if (!call) return std::unexpected(call.error());
  if (::fstatat(call->at, call->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_os_error());
  return status;
}

std::expected<bool, std::error_code> entry_exists(const Location& place, bool follow_final_link) {
  const auto status = status_through_door(place, follow_final_link);
  if (status) return true;
  if (status.error() == std::errc::no_such_file_or_directory) return false;
  return std::unexpected(status.error());
}

}  // namespace tarvix::platform
