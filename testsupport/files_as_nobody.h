// Makes a thread's file access that of an ordinary user, so that permission bits apply in tests that run
// as root.
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

namespace kelvane::testing {

// While it lives, this thread opens files as user and group 65534 (nobody) when the process is root;
// otherwise it changes nothing. The file-system user is per thread and drops the root override.
class FilesAsNobody {
 public:
  FilesAsNobody() {
    if (::geteuid() == 0) {
      ::setfsgid(65534);
      ::setfsuid(65534);
    }
  }
  ~FilesAsNobody() {
    if (::geteuid() == 0) {
      ::setfsuid(0);
      ::setfsgid(0);
    }
  }
  FilesAsNobody(const FilesAsNobody&) = delete;
  FilesAsNobody& operator=(const FilesAsNobody&) = delete;
};

}  // namespace kelvane::testing
