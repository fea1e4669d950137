// Input bytes of a scan: descriptors, texts, and gzip inflation with zlib.
#include "logscan/log_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "logscan/log_scan.h"

namespace kelvane::logscan_detail {

namespace {

// Compressed input is read in pieces of this size: large enough that system calls cost little, small
// enough to be a fixed part of the memory.
constexpr std::size_t kInflateInputBytes = 256 * 1024;

// The pipe buffer asked for when the input is a pipe: the largest an unprivileged process may set by
// default (/proc/sys/fs/pipe-max-size).
constexpr int kPipeBytes = 1024 * 1024;

// The plain bytes of a descriptor.
class DescriptorReader {
 public:
  DescriptorReader(int fd, std::string name, std::uint64_t limit)
      : fd_(fd), name_(std::move(name)), limit_(limit) {
    // A pipe hands over at most its buffer per read, 64 KiB by default; a larger one halves the time
    // of a log piped in. Where the system refuses, the pipe stays as it is.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode)) ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
  }

  std::size_t read(char* out, std::size_t size) {
    if (limit_ != 0) {
      // A regular file is read as it stood when it was opened, even while it grows.
      if (consumed_ >= limit_) return 0;
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit_ - consumed_));
    }
    for (;;) {
      const ssize_t n = ::read(fd_, out, size);
      if (n >= 0) {
        consumed_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) throw LogLoadError(name_, std::strerror(errno));
    }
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
      : reader_(std::move(reader)), in_(std::make_unique<unsigned char[]>(kInflateInputBytes)) {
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
    const std::size_t n = reader_.read(reinterpret_cast<char*>(in_.get()) + kept, kInflateInputBytes - kept);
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
    const ssize_t n = ::pread(fd, magic + got, 2 - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

void ByteBuffer::resize(std::size_t size) {
  if (size > capacity_) reserve(std::max(size, capacity_ * 2));
  size_ = size;
}

void ByteBuffer::append(const char* bytes, std::size_t count) {
  if (count == 0) return;
  const std::size_t at = size_;
  resize(size_ + count);
  std::memcpy(data_ + at, bytes, count);
}

void ByteBuffer::release() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

const char* findLineEnd(const char* bytes, std::size_t size) noexcept {
  if (size == 0) return nullptr;
  const char* found = nullptr;
  for (const char c : {'\n', '\r', '\0'}) {
    const std::size_t within = found != nullptr ? static_cast<std::size_t>(found - bytes) : size;
    if (within == 0) break;
    if (const void* at = std::memchr(bytes, c, within)) found = static_cast<const char*>(at);
  }
  return found;
}

void LongLine::shorten(ByteBuffer& bytes) noexcept {
  std::size_t size = bytes.size();
  char* data = bytes.data();
  if (blank_ == kNone && blankFrom_ < size)
    if (const void* blank = std::memchr(data + blankFrom_, ' ', size - blankFrom_))
      blank_ = static_cast<std::size_t>(static_cast<const char*>(blank) - data);
  blankFrom_ = size;
  if (blank_ != kNone) {
    // The last byte may be the line's last character, after which a quote does not count; it is
    // looked at once a byte follows it.
    const std::size_t from = std::max(quoteFrom_, blank_ + 1);
    if (size > 0 && from < size - 1) {
      if (const void* found = ::memrchr(data + from, '"', size - 1 - from)) {
        const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        if (quote > blank_ + 1) {
          data[blank_ + 1] = '"';
          std::memmove(data + blank_ + 2, data + quote + 1, size - quote - 1);
          size -= quote - blank_ - 1;
          bytes.resize(size);
        }
      }
    }
  }
  quoteFrom_ = std::max(base_, size == 0 ? std::size_t{0} : size - 1);
}

std::size_t LongLine::makeEntry(ByteBuffer& bytes) {
  const std::size_t n = bytes.size() - base_;
  const char* line = bytes.data() + base_;
  const void* blank = n == 0 ? nullptr : std::memchr(line, ' ', n);
  const std::size_t address = blank != nullptr ? static_cast<std::size_t>(static_cast<const char*>(blank) - line) : 0;
  const std::size_t keyEnd = n == 0 ? 0 : n - 1;
  const void* quote = keyEnd == 0 ? nullptr : ::memrchr(line, '"', keyEnd);
  const std::size_t keyStart =
      quote != nullptr ? static_cast<std::size_t>(static_cast<const char*>(quote) - line) + 1 : 0;
  const std::size_t key = keyEnd - keyStart;
  const std::size_t entry = address + 1 + key;
  // Without a quote the key is most of the line, so the entry may be longer than the line.
  if (entry > n) bytes.resize(base_ + entry);
  char* data = bytes.data() + base_;
  // The address stays where it is; the key moves to just after it.
  if (key != 0) std::memmove(data + address + 1, data + keyStart, key);
  data[address] = '=';
  bytes.resize(base_ + entry);
  return entry;
}

namespace {

// Bytes read past the end of a range, so that its last line usually ends without a second read.
constexpr std::size_t kRangeSlack = 64 * 1024;

}  // namespace

RangeReader::RangeReader(int fd, std::string name, std::uint64_t origin, std::uint64_t size)
    : fd_(fd), name_(std::move(name)), origin_(origin), size_(size) {}

RangeReader::~RangeReader() = default;

void RangeReader::load(std::uint64_t upto) {
  upto = std::min(upto, size_);
  if (upto <= loadedEnd()) return;
  const std::size_t need = static_cast<std::size_t>(upto - start_);
  data_.reserve(need);
  std::size_t used = data_.size();
  data_.resize(need);
  while (used < need) {
    const auto at = static_cast<off_t>(origin_ + start_ + used);
    const ssize_t n = ::pread(fd_, data_.data() + used, need - used, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      data_.resize(used);
      throw LogLoadError(name_, std::strerror(errno));
    }
    if (n == 0) {
      // The file shrank since it was opened: it ends here.
      data_.resize(used);
      size_ = loadedEnd();
      return;
    }
    used += static_cast<std::size_t>(n);
  }
}

std::uint64_t RangeReader::nextLineStart(std::uint64_t offset, std::uint64_t limit) {
  if (offset == 0) return 0;
  // A break at the byte before offset or later ends the line in which offset stands.
  const std::uint64_t from = offset - 1;
  limit = std::min(limit, loadedEnd());
  if (from >= limit) return kNone;
  const char* p = at(from);
  const std::size_t n = static_cast<std::size_t>(limit - from);
  const void* lf = std::memchr(p, '\n', n);
  const std::size_t upto = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : n;
  const void* cr = upto == 0 ? nullptr : std::memchr(p, '\r', upto);
  if (cr == nullptr && lf == nullptr) return kNone;
  const std::uint64_t brk = from + static_cast<std::uint64_t>(static_cast<const char*>(cr ? cr : lf) - p);
  if (cr == nullptr) return brk + 1;
  // A CR: the line after it starts behind the LF that may follow it.
  load(brk + 2);
  if (brk + 1 < loadedEnd() && *at(brk + 1) == '\n') return brk + 2;
  return brk + 1;
}

RangeReader::Lines RangeReader::linesStartingIn(std::uint64_t begin, std::uint64_t end) {
  start_ = begin == 0 ? 0 : begin - 1;
  data_.clear();
  // A range grown for a long line gives that memory back.
  if (data_.capacity() > 4 * (end - begin + kRangeSlack)) data_.release();
  load(end + kRangeSlack);
  const std::uint64_t first = nextLineStart(begin, end);
  // Within one line: nothing starts here, and nothing past the range was looked at.
  if (first == kNone || first >= end || first >= loadedEnd()) return Lines{{}, loadedEnd() >= size_, {}};
  std::uint64_t after = nextLineStart(end, loadedEnd());
  if (after == kNone && loadedEnd() >= size_) after = size_;
  if (after != kNone) {
    const std::uint64_t stop = std::min(after, loadedEnd());
    return Lines{std::string_view(at(first), static_cast<std::size_t>(stop - first)), stop >= size_, {}};
  }
  // The last line that starts here goes on past what was read: it starts after the last break before
  // end (no break stands at end - 1, or after would have been found).
  std::uint64_t lineStart = first;
  if (end - 1 > first) {
    const char* p = at(first);
    const std::size_t n = static_cast<std::size_t>(end - 1 - first);
    for (const char c : {'\n', '\r'})
      if (const void* brk = ::memrchr(p, c, n))
        lineStart = std::max(lineStart, first + static_cast<std::uint64_t>(static_cast<const char*>(brk) - p) + 1);
  }
  const std::size_t before = static_cast<std::size_t>(lineStart - first);
  LongLineEntry longLine = readLongLine(lineStart, static_cast<std::size_t>(end - begin) + kRangeSlack);
  return Lines{std::string_view(at(first), before), false, longLine};
}

LongLineEntry RangeReader::readLongLine(std::uint64_t lineStart, std::size_t piece) {
  const std::size_t base = static_cast<std::size_t>(lineStart - start_);
  // Offsets into data_ no longer match the file once the line is shortened: count the file apart.
  std::uint64_t fileAt = loadedEnd();
  LongLine line(base);
  LongLineEntry entry;
  std::size_t scanned = base;
  for (;;) {
    if (const char* stop = findLineEnd(data_.data() + scanned, data_.size() - scanned)) {
      entry.endsInput = *stop == '\0';
      // Empty text before a NUL is no line.
      if (entry.endsInput && stop == data_.data() + base) return entry;
      data_.resize(static_cast<std::size_t>(stop - data_.data()));
      line.shorten(data_);
      break;
    }
    line.shorten(data_);
    scanned = data_.size();
    if (fileAt >= size_) break;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size_ - fileAt));
    data_.resize(scanned + want);
    ssize_t n;
    do n = ::pread(fd_, data_.data() + scanned, want, static_cast<off_t>(origin_ + fileAt));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      data_.resize(scanned);
      throw LogLoadError(name_, std::strerror(errno));
    }
    data_.resize(scanned + static_cast<std::size_t>(n));
    if (n == 0) {
      size_ = fileAt;  // the file shrank since it was opened
      break;
    }
    fileAt += static_cast<std::uint64_t>(n);
  }
  const std::size_t size = line.makeEntry(data_);
  entry.present = true;
  entry.text = std::string_view(data_.data() + base, size);
  return entry;
}

std::unique_ptr<ByteSource> openTextSource(std::string_view text) {
  return std::make_unique<TextSource>(text);
}

}  // namespace kelvane::logscan_detail
