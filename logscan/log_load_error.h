// The error of a log that could not be loaded, with the input's name and the reason.
#pragma once

#include <string>

#include "common/error.h"

namespace kelvane {

// A log that could not be loaded: missing, no right to read, held open for writing by another process
// (when that is refused), a corrupt gzip stream, or any read failure. what() is the text list's
// "Cannot open file <path>"; the window shows "Stop Apache server first!" in its place, the
// command-line tool can name path() and reason().
class LogLoadError : public Error {
 public:
  LogLoadError(std::string path, std::string reason);
  // The name the input was added under (the file's path, or the name given with a descriptor).
  const std::string& path() const noexcept { return path_; }
  // Why, in a few words, e.g. "No such file or directory" or "held open for writing by another process".
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

}  // namespace kelvane
