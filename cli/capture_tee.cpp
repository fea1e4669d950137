// The copy and the count of a capture, and the filter file.
#include "cli/capture_tee.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli_texts.h"
#include "cli/failure.h"
#include "common/messages.h"
#include "common/posix_file.h"

namespace kelvane::cli {

std::string readFilterFile(const std::string& path) {
  std::string text;
  IoResult read;
  if (path == "-") {
    read = readAll(STDIN_FILENO, text);
  } else {
    OpenResult opened = openFile(path, O_RDONLY);
    if (!opened) throw Failure(msg::format(text::kCannotReadFilterFile, path, reasonOf(opened.cause.code)));
    read = readAll(opened.fd.get(), text);
  }
  if (!read.ok()) throw Failure(msg::format(text::kCannotReadFilterFile, path, reasonOf(read.error)));
  // A comment ends at its line's end; the line break stays, a blank to the filter's grammar.
  for (std::size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', hash)) {
    // With "udp # dns" and a line break, hash is 4 and end is 9, so five characters go and the
    // next search starts at 4, on the break itself. A comment on an unterminated last line goes to
    // the end of the text.
    const std::size_t end = text.find('\n', hash);
    text.replace(hash, (end == std::string::npos ? text.size() : end) - hash, "");
  }
  return text;
}

void CaptureTee::open() {
  if (!options_.writeFile) return;
  const std::string& path = *options_.writeFile;
  // Over a capture that the run reads, the copy would eat what it copies.
  struct stat target{};
  if (::stat(path.c_str(), &target) == 0) {
    for (const std::string& capture : options_.captures) {
      struct stat input{};
      // Device and inode are compared, not the names, so a link or another spelling of a capture's
      // path is caught too.
      if (capture != "-" && ::stat(capture.c_str(), &input) == 0 && input.st_dev == target.st_dev &&
          input.st_ino == target.st_ino)
        throw UsageError(msg::format(text::kWriteOverCapture, path));
    }
  }
  int error = 0;
  writer_ = CaptureWriter::create(path, options_.force, error);
  if (!writer_) {
    throw Failure(msg::format(text::kCannotWriteCapture, path,
                              error == EEXIST ? std::string(text::kCaptureFileExists) : reasonOf(error)));
  }
}

bool CaptureTee::received(const Datagram& datagram) {
  // Without -w there is no writer, and the datagram is only counted.
  bool more = writer_ == nullptr || writer_->write(datagram);
  ++seen_;
  // The count is checked after the write, so with -c 3 the third datagram is still copied before
  // false is returned.
  if (limit_ && seen_ >= *limit_) {
    reached_.store(true, std::memory_order_release);
    more = false;
  }
  // Each false return runs onEnd_, so the loop must stop at the first one.
  if (!more && onEnd_) onEnd_();
  return more;
}

void CaptureTee::finish(std::uint32_t linkType) {
  if (!writer_) return;
  const bool written = writer_->finish(linkType);
  // The reason is taken before the reset destroys the writer, and the reset precedes the throw, so
  // a later discard() finds nothing to remove.
  const std::string reason = writer_->errorText();
  writer_.reset();
  if (!written) throw Failure(msg::format(text::kCannotWriteCapture, *options_.writeFile, reason));
}

void CaptureTee::discard() noexcept {
  if (writer_) writer_->discard();
  writer_.reset();
}

}  // namespace kelvane::cli
