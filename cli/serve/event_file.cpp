// The events file.
#include "cli/serve/event_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelvane {

// Appends event lines to a file or to standard output. open() takes the descriptor that write()
// uses, and reopen() replaces it.
bool EventFile::open() {
  if (path_ == "-") return true;
  OpenResult opened = openFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (!opened) {
    error_ = opened.cause.code;
    return false;
  }
  fd_ = std::move(opened.fd);
  error_ = 0;
  return true;
}

bool EventFile::reopen() {
  if (path_ == "-") return true;
  // Closed first, so if the new open fails, write() returns false until a later one succeeds.
  fd_.reset();
  return open();
}

bool EventFile::write(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  const int fd = path_ == "-" ? STDOUT_FILENO : fd_.get();
  if (fd < 0) return false;
  const IoResult written = writeAll(fd, whole);
  error_ = written.error;
  return written.ok();
}

}  // namespace kelvane
