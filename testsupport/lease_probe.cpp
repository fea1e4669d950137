// The read-lease probe.
#include "testsupport/lease_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane::testing {

// Tries out on a throwaway file what writer detection by lease relies on: the lease is granted
// while nobody writes, and refused with EAGAIN while a writer has the file open. The first step
// that goes differently supplies the text.
std::string whyNoReadLease(const TempDir& dir) {
  const std::string probe = dir.write("lease-probe", "");
  const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string why;
  // A granted lease is given back before the probe is opened for writing, because that open would
  // otherwise wait for the lease to be broken.
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    why = std::string("this file system or user cannot take a read lease: ") + std::strerror(errno);
  } else {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    // The lease detects a writer only where it is refused while the file is open for writing.
    const int writer = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0) {
      why = std::string("cannot open the probe for writing: ") + std::strerror(errno);
    } else {
      // Refusal is the wanted result here: EAGAIN leaves why empty.
      if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        why = "this file system grants a read lease on a file held open for writing";
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
      } else if (errno != EAGAIN) {
        why = std::string("a read lease on a file held open for writing fails with ") + std::strerror(errno) +
              " instead of EAGAIN";
      }
      ::close(writer);
    }
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return why;
}

}  // namespace kelvane::testing
