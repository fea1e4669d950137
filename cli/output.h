// Standard output of kelvane-cli: result lines only, each ended by LF, and a failed write is a failure.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::cli {

class Output {
 public:
  explicit Output(int fd = 1) : fd_(fd) {}

  // Appends text and an LF to the buffer; writes the buffer out once it is large.
  void line(std::string_view text);
  // Writes bytes, whole lines each ended by LF, after what is buffered (a large piece goes out as it
  // stands, uncopied).
  void lines(std::string_view bytes);
  // Writes out everything buffered. Raises Failure when the write fails (a full disk, a closed pipe
  // with SIGPIPE ignored), so that lost results are never reported as success.
  void flush();

 private:
  int fd_;
  std::string buffer_;
};

// One line of the tool's own on standard error: "kelvane-cli: " and the sentence (an error, a warning,
// a notice). stderr is unbuffered; the line goes out in one write, so it stays whole.
void printMessage(std::string_view sentence);

}  // namespace kelvane::cli
