// Writing the result lines to standard output.
#include "cli/output.h"

#include <unistd.h>

#include <cerrno>

#include "cli/cli_texts.h"
#include "cli/failure.h"

namespace kelvane::cli {

namespace {

// Large enough that a long result list goes out in few writes, small enough to stay in cache.
constexpr std::size_t kOutputChunk = 1 << 16;

}  // namespace

void Output::line(std::string_view text) {
  buffer_.append(text);
  buffer_.push_back('\n');
  if (buffer_.size() >= kOutputChunk) flush();
}

void Output::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      buffer_.clear();
      throw Failure(fill(text::kCannotWriteOutput, {reasonOf(code)}));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

}  // namespace kelvane::cli
