// A small project tree for transaction tests, and the picture of its files that a rollback must give
// back: every project file's bytes and modification time in nanoseconds.
// Thread-safety: plain helpers for one test thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tarvix::testing {

struct FilePicture {
  std::string bytes;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  friend bool operator==(const FilePicture&, const FilePicture&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const FilePicture& file) {
  return out << file.bytes.size() << " bytes at " << file.modified_seconds << "." << file.modified_nanoseconds;
}

// Every regular file below `root` outside ".tarvix" folders, by relative path.
inline std::map<std::string, FilePicture> picture_project(const std::filesystem::path& root) {
  std::map<std::string, FilePicture> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".tarvix") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink()) continue;
    struct stat status {};
    ::lstat(it->path().c_str(), &status);
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[std::filesystem::relative(it->path(), root).string()] =
        FilePicture{bytes.str(), status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
  }
  return files;
}

inline void set_modified(const std::filesystem::path& path, std::int64_t seconds, std::int64_t nanoseconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes a project of a few files in nested folders, each with its own nanosecond modification time.
inline void write_sample_project(const std::filesystem::path& root) {
  const std::pair<const char*, const char*> files[] = {
      {"tarvix.json", "{\"phenotype\":\"size\"}"},
      {"inputs/plates.json", "[1,2,3]"},
      {"a/b", "inside a"},
      {"a-b", "beside a"},
      {"qc/deep/table.tarvixt", "TARVIXT\x01\x02\x03\xff"},
  };
  std::int64_t nanoseconds = 123456789;
  for (const auto& [relative, content] : files) {
    const auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    set_modified(path, 1700000000, nanoseconds);
    nanoseconds += 111;
  }
}

}  // namespace tarvix::testing
