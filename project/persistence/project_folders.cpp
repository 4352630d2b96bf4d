#include "project/persistence/project_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "platform/export_folder_hold.hpp"
#include "platform/folder_tree.hpp"
#include "platform/project_door.hpp"
#include "project/persistence/artifact_registry.hpp"
#include "project/runtime/runtime_folder.hpp"

namespace tarvix::project {
namespace {

namespace fs = std::filesystem;

// How many folders beneath the record trees, and above the record folders, are looked at.
constexpr std::size_t kRecordTreeFoldersLooked = 4096;
constexpr std::size_t kFoldersAboveLooked = 4096;

bool among(const std::vector<platform::FolderIdentity>& sorted, platform::FolderIdentity identity) {
  return std::ranges::binary_search(sorted, identity);
}

}  // namespace

ProjectFolders::ProjectFolders(platform::OpenFolder root) : root_(std::move(root)) {}

const platform::OpenFolder* ProjectFolders::opened(const fs::path& below_root) {
  auto found = opened_.find(below_root);
  if (found == opened_.end()) {
    auto folder = platform::open_folder_through_door(root_ / below_root, true);
    found = opened_.emplace(below_root, folder ? std::optional(*std::move(folder)) : std::nullopt).first;
  }
  return found->second ? &*found->second : nullptr;
}

void ProjectFolders::take_record_folders() {
  if (record_identities_) return;
  std::vector<platform::FolderIdentity> identities{root_.identity()};
  record_folders_held_.push_back(root_);
  for (const fs::path& folder : record_folders()) {
    if (const platform::OpenFolder* held = opened(folder)) {
      identities.push_back(held->identity());
      record_folders_held_.push_back(*held);
    }
  }
  record_identities_ = std::move(identities);
  std::size_t budget = kRecordTreeFoldersLooked;
  for (const fs::path& tree : record_folder_trees()) add_beneath(tree, budget);
  std::ranges::sort(*record_identities_);
}

// Every folder beneath `tree`, a level at a time, until the budget is spent; a link is not followed.
void ProjectFolders::add_beneath(const fs::path& tree, std::size_t& budget) {
  std::deque<fs::path> waiting{tree};
  while (!waiting.empty() && budget > 0) {
    const fs::path folder = std::move(waiting.front());
    waiting.pop_front();
    const auto entries = platform::list_folder(root_ / folder);
    if (!entries) continue;
    for (const platform::FolderEntry& entry : *entries) {
      if (!entry.is_folder || budget == 0) continue;
      --budget;
      if (auto opened = platform::open_folder_through_door(root_ / folder / entry.name, false))
        record_identities_->push_back(opened->identity());
      waiting.push_back(folder / entry.name);
    }
  }
}

bool ProjectFolders::holds(platform::FolderIdentity identity) {
  take_record_folders();
  return among(*record_identities_, identity);
}

bool ProjectFolders::meets(const platform::OpenFolder& folder) {
  if (holds(folder.identity())) return true;
  const auto above_folder = platform::identities_above(folder, kFoldersAboveLooked);
  if (!above_folder) return true;
  const platform::FolderIdentity root = root_.identity();
  const auto is_record_folder = [&](platform::FolderIdentity identity) { return identity != root && holds(identity); };
  if (std::ranges::any_of(*above_folder, is_record_folder)) return true;
  return std::ranges::any_of(record_folders_held_, [&](const platform::OpenFolder& own) {
    const auto above = platform::identities_above(own, kFoldersAboveLooked);
    return !above || std::ranges::find(*above, folder.identity()) != above->end();
  });
}

void ProjectFolders::take_program_folders() {
  if (program_identities_) return;
  std::vector<platform::FolderIdentity> identities;
  const auto add = [&](const fs::path& folder) {
    if (const platform::OpenFolder* held = opened(folder)) identities.push_back(held->identity());
  };
  add(kProgramFolderName);
  for (const fs::path& folder : program_folders()) add(folder);
  std::ranges::sort(identities);
  program_identities_ = std::move(identities);
}

bool ProjectFolders::in_program_folder(const fs::path& below_root) {
  // From the root down, each folder judged once: it lies in a program folder when the one holding it
  // does, or is one itself. A missing folder is judged as the one holding it. Only the answers are
  // kept, no descriptor: a commit may name thousands of folders.
  fs::path folder;
  bool inside = false;
  const auto judge = [&] {
    const auto known = in_program_.find(folder);
    if (known != in_program_.end()) {
      inside = known->second;
      return;
    }
    if (!inside) {
      const auto looked_at = platform::open_folder_through_door(root_ / folder, true);
      inside = looked_at && among(*program_identities_, looked_at->identity());
    }
    in_program_.emplace(folder, inside);
  };
  judge();
  for (const fs::path& name : below_root) {
    if (name.empty() || name == ".") continue;
    folder /= name;
    judge();
  }
  return inside;
}

bool ProjectFolders::holds_program_file(const fs::path& reached) {
  take_program_folders();
  if (program_identities_->empty()) return false;
  if (in_program_folder(reached.parent_path())) return true;
  // What is reached may be a program folder itself (a link to one, say).
  const auto status = platform::status_through_door(root_ / reached, true);
  return status && S_ISDIR(status->st_mode) && among(*program_identities_, platform::identity_of(*status));
}

}  // namespace tarvix::project
