// Seams for tests of the publication: a call made right after the earlier export was moved into its
// backup folder and before the staged folder is renamed into place, where a test provokes a real
// failure (a folder that vanishes, a file that appears) or ends the process. The program never sets it.
// Thread-safety: set it while no publication runs.
#pragma once

#include <filesystem>
#include <functional>

namespace tarvix::project {

// staged: the staged folder; previous: the earlier export inside the backup folder.
using PublicationPause = std::function<void(const std::filesystem::path& staged, const std::filesystem::path& previous)>;

// An empty function removes the seam.
void set_publication_pause_for_testing(PublicationPause pause);

// A second seam: a call made once a publication succeeded and its backup folder was marked complete,
// right before that folder is removed. backup: the backup folder.
using BackupRemovalPause = std::function<void(const std::filesystem::path& backup)>;
void set_backup_removal_pause_for_testing(BackupRemovalPause pause);

}  // namespace tarvix::project
