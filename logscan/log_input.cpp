// The byte streams of a scan: descriptors, texts, and compressed content decoded as it is read.
#include "logscan/log_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/decompression.h"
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

// A compressed stream decoded as it is read by the shared DecodingReader (streams in a row are one
// content); damaged content raises LogLoadError naming the input.
class DecodingSource : public ByteSource {
 public:
  DecodingSource(DescriptorReader reader, const std::string& head, std::unique_ptr<Decoder> decoder)
      : reader_(std::move(reader)),
        decoding_(
            std::move(decoder),
            [this](unsigned char* out, std::size_t size) { return reader_.read(reinterpret_cast<char*>(out), size); },
            head, kLogScanInflateInputBytes) {}

  std::size_t read(char* out, std::size_t size) override {
    try {
      return decoding_.read(reinterpret_cast<unsigned char*>(out), size);
    } catch (const DecodeError& error) {
      throw LogLoadError(reader_.name(), error.reason());
    }
  }
  std::uint64_t consumed() const noexcept override { return reader_.consumed(); }
  std::uint64_t total() const noexcept override { return reader_.limit(); }

 private:
  DescriptorReader reader_;  // before decoding_, which reads through it
  DecodingReader decoding_;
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
  // The first bytes tell the compressed formats from text; a pipe may deliver them one at a time.
  std::string head(kCompressionMagicBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const std::size_t n = reader.read(head.data() + got, head.size() - got);
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  const Compression format = compressionOf(reinterpret_cast<const unsigned char*>(head.data()), got);
  if (format != Compression::kNone) {
    std::unique_ptr<Decoder> decoder;
    try {
      decoder = makeDecoder(format);
    } catch (const DecodeError& error) {
      throw LogLoadError(reader.name(), error.reason());
    }
    return std::make_unique<DecodingSource>(std::move(reader), head, std::move(decoder));
  }
  return std::make_unique<PlainSource>(std::move(reader), std::move(head));
}

bool startsCompressed(int fd, std::uint64_t offset) noexcept {
  unsigned char magic[kCompressionMagicBytes] = {};
  std::size_t got = 0;
  while (got < sizeof magic) {
    const IoResult read = readSomeAt(fd, magic + got, sizeof magic - got, static_cast<off_t>(offset + got));
    if (!read.ok() || read.bytes == 0) break;
    got += read.bytes;
  }
  return compressionOf(magic, got) != Compression::kNone;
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

SampledSource::SampledSource(ByteSource& inner) : inner_(inner) {
  sample_.resize(kLogFormatSampleBytes);
  std::size_t held = 0;
  while (held < sample_.size()) {
    const std::size_t n = inner_.read(sample_.data() + held, sample_.size() - held);
    if (n == 0) break;
    held += n;
  }
  sample_.resize(held);
}

std::size_t SampledSource::read(char* out, std::size_t size) {
  if (given_ < sample_.size()) {
    const std::size_t n = std::min(size, sample_.size() - given_);
    std::memcpy(out, sample_.data() + given_, n);
    given_ += n;
    return n;
  }
  return inner_.read(out, size);
}

}  // namespace kelvane::logscan_detail
