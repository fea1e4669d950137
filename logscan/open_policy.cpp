// The open policy: the text list's refusing open, or a plain open, and the reason of a failure.
#include "logscan/open_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/text_list.h"
#include "logscan/log_load_error.h"

namespace kelvane::logscan_detail {

namespace {

// Why a file cannot be opened, for a refusal that openForReadingDenyWriters reports without a reason.
std::string whyNotOpened(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "held open for writing by another process";
}

int openLog(const std::string& path, Writers writers) {
  if (writers == Writers::kRefuse) {
    try {
      return openForReadingDenyWriters(path);
    } catch (const Error&) {
      throw LogLoadError(path, whyNotOpened(path));
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw LogLoadError(path, std::strerror(errno));
  return fd;
}

}  // namespace

OpenLogFile::OpenLogFile(const std::string& path, Writers writers) : fd_(openLog(path, writers)) {
  // The log is read once from start to end.
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

OpenLogFile::~OpenLogFile() { ::close(fd_); }

}  // namespace kelvane::logscan_detail
