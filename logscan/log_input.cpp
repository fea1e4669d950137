// The byte streams of a scan: descriptors, texts, and gzip inflation with zlib.
#include "logscan/log_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/posix_file.h"
#include "common/tunables.h"
#include "logscan/log_load_error.h"

namespace kelvane::logscan_detail {

namespace {

// The plain bytes of a descriptor.
class DescriptorReader {
 public:
  DescriptorReader(int fd, std::string name, std::uint64_t limit)
      : fd_(fd), name_(std::move(name)), limit_(limit) {
    // A larger pipe buffer means fewer, larger reads. Where the system refuses, the pipe stays as it is.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode)) ::fcntl(fd_, F_SETPIPE_SZ, kLogScanPipeBytes);
  }

  std::size_t read(char* out, std::size_t size) {
    if (limit_ != 0) {
      // A regular file is read as it stood when it was opened, even while it grows.
      if (consumed_ >= limit_) return 0;
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit_ - consumed_));
    }
    const IoResult read = readSome(fd_, out, size);
    if (!read.ok()) throw LogLoadError(name_, std::strerror(read.error));
    consumed_ += read.bytes;
    return read.bytes;
  }

  const std::string& name() const noexcept { return name_; }
  std::uint64_t consumed() const noexcept { return consumed_; }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  int fd_;
  std::string name_;
  std::uint64_t limit_;
  std::uint64_t consumed_ = 0;
};

// Bytes already read to recognise the content come first, then the rest of the descriptor.
class PlainSource : public ByteSource {
 public:
  PlainSource(DescriptorReader reader, std::string head) : reader_(std::move(reader)), head_(std::move(head)) {}

  std::size_t read(char* out, std::size_t size) override {
    if (headUsed_ < head_.size()) {
      const std::size_t n = std::min(size, head_.size() - headUsed_);
      std::memcpy(out, head_.data() + headUsed_, n);
      headUsed_ += n;
      return n;
    }
    return reader_.read(out, size);
  }
  std::uint64_t consumed() const noexcept override { return reader_.consumed(); }
  std::uint64_t total() const noexcept override { return reader_.limit(); }

 private:
  DescriptorReader reader_;
  std::string head_;
  std::size_t headUsed_ = 0;
};

class GzipSource : public ByteSource {
 public:
  GzipSource(DescriptorReader reader, const std::string& head)
      : reader_(std::move(reader)), in_(std::make_unique<unsigned char[]>(kLogScanInflateInputBytes)) {
    std::memcpy(in_.get(), head.data(), head.size());
    stream_.next_in = in_.get();
    stream_.avail_in = static_cast<uInt>(head.size());
    // 16 + 15: a gzip wrapper around a deflate stream with the largest window.
    if (inflateInit2(&stream_, 16 + 15) != Z_OK) throw LogLoadError(reader_.name(), "out of memory");
  }
  ~GzipSource() override { inflateEnd(&stream_); }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  std::size_t read(char* out, std::size_t size) override {
    if (done_ || size == 0) return 0;
    const uInt room = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    stream_.next_out = reinterpret_cast<unsigned char*>(out);
    stream_.avail_out = room;
    while (stream_.avail_out == room) {
      if (stream_.avail_in == 0 && !readerEnded_) refill();
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_OK) continue;
      if (rc == Z_STREAM_END) {
        // Members in a row decompress to their contents in a row, as gzip -d gives them.
        while (stream_.avail_in < 2 && !readerEnded_) refill();
        if (stream_.avail_in >= 2 && stream_.next_in[0] == 0x1f && stream_.next_in[1] == 0x8b) {
          inflateReset(&stream_);
          continue;
        }
        // Bytes after the last member that begin no member are ignored, as gzip -d ignores them.
        done_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR && !(stream_.avail_in == 0 && readerEnded_)) continue;
      throw LogLoadError(reader_.name(), failure(rc));
    }
    return room - stream_.avail_out;
  }
  std::uint64_t consumed() const noexcept override { return reader_.consumed(); }
  std::uint64_t total() const noexcept override { return reader_.limit(); }

 private:
  void refill() {
    // Keep the unread bytes, then read behind them.
    const std::size_t kept = stream_.avail_in;
    if (kept != 0 && stream_.next_in != in_.get()) std::memmove(in_.get(), stream_.next_in, kept);
    const std::size_t n =
        reader_.read(reinterpret_cast<char*>(in_.get()) + kept, kLogScanInflateInputBytes - kept);
    if (n == 0) readerEnded_ = true;
    stream_.next_in = in_.get();
    stream_.avail_in = static_cast<uInt>(kept + n);
  }

  std::string failure(int rc) const {
    if (rc == Z_MEM_ERROR) return "out of memory";
    if (rc == Z_BUF_ERROR) return "unexpected end of gzip data";
    std::string reason = "corrupt gzip data";
    if (stream_.msg != nullptr) reason += std::string(" (") + stream_.msg + ")";
    return reason;
  }

  DescriptorReader reader_;
  std::unique_ptr<unsigned char[]> in_;
  z_stream stream_{};
  bool readerEnded_ = false;
  bool done_ = false;
};

class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  std::size_t read(char* out, std::size_t size) override {
    const std::size_t n = std::min(size, text_.size() - used_);
    if (n != 0) std::memcpy(out, text_.data() + used_, n);
    used_ += n;
    return n;
  }
  std::uint64_t consumed() const noexcept override { return used_; }
  std::uint64_t total() const noexcept override { return text_.size(); }

 private:
  std::string_view text_;
  std::size_t used_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> openDescriptorSource(int fd, std::string name, std::uint64_t limit) {
  DescriptorReader reader(fd, std::move(name), limit);
  // The first two bytes tell gzip from text; a pipe may deliver them one at a time.
  std::string head(2, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const std::size_t n = reader.read(head.data() + got, head.size() - got);
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  if (got == 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b)
    return std::make_unique<GzipSource>(std::move(reader), head);
  return std::make_unique<PlainSource>(std::move(reader), std::move(head));
}

bool startsWithGzip(int fd, std::uint64_t offset) noexcept {
  unsigned char magic[2] = {0, 0};
  std::size_t got = 0;
  while (got < 2) {
    const IoResult read = readSomeAt(fd, magic + got, 2 - got, static_cast<off_t>(offset + got));
    if (!read.ok() || read.bytes == 0) break;
    got += read.bytes;
  }
  return got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

std::uint64_t regularFileRest(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || at >= st.st_size) return 0;
  return static_cast<std::uint64_t>(st.st_size - at);
}

std::unique_ptr<ByteSource> openTextSource(std::string_view text) {
  return std::make_unique<TextSource>(text);
}

}  // namespace kelvane::logscan_detail
