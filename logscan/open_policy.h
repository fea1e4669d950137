// The open policy of a log file: whether a file that another process holds open for writing is
// refused, and the reason a file could not be opened.
#pragma once

#include <string>

#include "common/posix_file.h"

namespace kelvane {

// Whether addFile refuses a file that another process holds open for writing.
enum class Writers {
  kRefuse,  // the window: a log still being written is a failed load
  kAllow,   // the command-line tool: such a log is read as it stands when it is opened
};

namespace logscan_detail {

// A log file open for reading from its start, closed when this goes. With Writers::kRefuse it is opened
// with the file layer's refusing open, so a file held open for writing is refused. A file that cannot be
// opened raises LogLoadError with path and the reason the file layer gives.
class OpenLogFile {
 public:
  OpenLogFile(const std::string& path, Writers writers);

  int fd() const noexcept { return fd_.get(); }

 private:
  FileDescriptor fd_;
};

}  // namespace logscan_detail
}  // namespace kelvane
