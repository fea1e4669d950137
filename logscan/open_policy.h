// The open policy of a log file: whether a file that another process holds open for writing is
// refused, and the reason a file could not be opened.
#pragma once

#include <string>

namespace kelvane {

// Whether addFile refuses a file that another process holds open for writing.
enum class Writers {
  kRefuse,  // the window: a log still being written is a failed load
  kAllow,   // the command-line tool: such a log is read as it stands when it is opened
};

namespace logscan_detail {

// A log file open for reading from its start, closed when this goes. With Writers::kRefuse it is opened
// the text list's way (openForReadingDenyWriters), so a file held open for writing is refused. A file
// that cannot be opened raises LogLoadError with path and the reason.
class OpenLogFile {
 public:
  OpenLogFile(const std::string& path, Writers writers);
  ~OpenLogFile();
  OpenLogFile(const OpenLogFile&) = delete;
  OpenLogFile& operator=(const OpenLogFile&) = delete;

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace logscan_detail
}  // namespace kelvane
