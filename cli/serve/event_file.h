// Where the service writes its events: a file opened for appending (or standard output), each line
// written whole in one write, and opened again on request (after logrotate has moved it away).
#pragma once

#include <string>
#include <string_view>

#include "common/posix_file.h"

namespace kelvane {

class EventFile {
 public:
  // path "-" is standard output. Nothing is opened before open().
  explicit EventFile(std::string path) : path_(std::move(path)) {}

  // Opens the file at the path (made with mode 0640 when missing) for appending; true on success,
  // otherwise error() says why (errno). Standard output is always open.
  bool open();
  // Closes the file and opens the one at the path now (a SIGHUP after a rotation).
  bool reopen();
  // Writes line and an LF in one write(2), so that a reader never sees half a line; true on success.
  bool write(std::string_view line);

  const std::string& path() const noexcept { return path_; }
  int error() const noexcept { return error_; }

 private:
  std::string path_;
  FileDescriptor fd_;
  int error_ = 0;
};

}  // namespace kelvane
