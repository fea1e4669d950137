// Writing the result lines to standard output.
#include "cli/output.h"

#include <cstdio>

#include "cli/cli_texts.h"
#include "cli/failure.h"
#include "common/messages.h"
#include "common/posix_file.h"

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

void Output::lines(std::string_view bytes) {
  if (buffer_.size() + bytes.size() < kOutputChunk) {
    buffer_.append(bytes);
    return;
  }
  flush();
  const IoResult written = writeAll(fd_, bytes);
  if (!written.ok()) throw Failure(msg::format(text::kCannotWriteOutput, reasonOf(written.error)));
}

void Output::flush() {
  const IoResult written = writeAll(fd_, buffer_);
  buffer_.clear();
  if (!written.ok()) throw Failure(msg::format(text::kCannotWriteOutput, reasonOf(written.error)));
}

void printMessage(std::string_view sentence) {
  std::string line(text::kErrorPrefix);
  line.append(sentence);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kelvane::cli
