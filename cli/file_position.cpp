// Finding a file's descriptor and its offset through /proc.
#include "cli/file_position.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kelvane::cli {

// A path that is missing or no regular file leaves size_ at 0, and find() then gives up at once.
// Device and inode identify the file under whatever name the reader opens it.
FilePosition::FilePosition(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    size_ = static_cast<std::uint64_t>(info.st_size);
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
}

bool FilePosition::find() {
  if (size_ == 0) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  // The listing holds opendir's own descriptor too, which closes with dir, so the loop passes over
  // it.
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat info {};
    if (::fstat(static_cast<int>(fd), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
      fd_ = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return fd_ >= 0;
}

std::uint64_t FilePosition::offset() const {
  if (fd_ < 0) return 0;
  // A seek by 0 from the current place reads the offset without moving the reader.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

}  // namespace kelvane::cli
