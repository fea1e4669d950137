// Writing the result lines to standard output.
#include "cli/output.h"

#include <cstdio>

#include "cli/cli_texts.h"
#include "cli/failure.h"
#include "common/messages.h"
#include "common/posix_file.h"
#include "common/tunables.h"

namespace kelvane::cli {


void Output::line(std::string_view text) {
  buffer_.append(text);
  buffer_.push_back('\n');
  if (buffer_.size() >= kOutputChunkBytes) flush();
}

void Output::lines(std::string_view bytes) {
  if (buffer_.size() + bytes.size() < kOutputChunkBytes) {
    buffer_.append(bytes);
    return;
  }
  // What is buffered came earlier, so it goes out first; if that write fails, flush() throws and
  // bytes is not written.
  flush();
  const IoResult written = writeAll(fd_, bytes);
  if (!written.ok()) throw Failure(msg::format(text::kCannotWriteOutput, reasonOf(written.error)));
}

void Output::flush() {
  const IoResult written = writeAll(fd_, buffer_);
  // Cleared before the result is checked, so a later flush() does not send part of the same text
  // twice after a failure.
  buffer_.clear();
  if (!written.ok()) throw Failure(msg::format(text::kCannotWriteOutput, reasonOf(written.error)));
}

void printMessage(std::string_view sentence) {
  std::string line(text::kErrorPrefix);
  line.append(sentence);
  line.push_back('\n');
  // Unlike a result line, a message that cannot be written raises nothing.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kelvane::cli
