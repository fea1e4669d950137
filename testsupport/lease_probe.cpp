// The read-lease probe.
#include "testsupport/lease_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane::testing {

std::string whyNoReadLease(const TempDir& dir) {
  const std::string probe = dir.write("lease-probe", "");
  const int fd = ::open(probe.c_str(), O_RDONLY);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
    why = std::string("this file system or user cannot take a read lease: ") + std::strerror(errno);
  else
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  ::unlink(probe.c_str());
  return why;
}

}  // namespace kelvane::testing
