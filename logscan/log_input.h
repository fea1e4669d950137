// The bytes of a scan's input: a descriptor read to its end, or a text in memory, gzip inflated when
// the content is gzip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane::logscan_detail {

// A stream of input bytes. Failures raise LogLoadError naming the input.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to size bytes into out; returns 0 at the end of the input.
  virtual std::size_t read(char* out, std::size_t size) = 0;
  // Bytes of the underlying input consumed so far (compressed bytes for gzip).
  virtual std::uint64_t consumed() const noexcept = 0;
  // The size of the underlying input when known, else 0.
  virtual std::uint64_t total() const noexcept = 0;
};

// Reads fd from its current position; at most limit bytes when limit is not 0 (a regular file is read
// as it stood when opened). The descriptor is not closed. Content starting with the gzip magic number
// is inflated; several members in a row are read as one stream.
std::unique_ptr<ByteSource> openDescriptorSource(int fd, std::string name, std::uint64_t limit);

// Whether the bytes of fd at offset begin with the gzip magic number (read without moving the offset).
bool startsWithGzip(int fd, std::uint64_t offset) noexcept;

// Reads the lines of a regular file by byte ranges, so that several workers can each read their own
// part (pread) without a reader in front of them. The file is taken as its size bytes from origin.
class RangeReader {
 public:
  RangeReader(int fd, std::string name, std::uint64_t origin, std::uint64_t size);
  ~RangeReader();
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  struct Lines {
    std::string_view bytes;  // from the first line start in the range to the first one after it
    bool atEnd;              // the bytes reach the end of the file
  };

  // The lines that start at offsets from begin to before end (relative to origin), where a line starts at
  // 0 and after each line break (an LF, a CR LF pair, a CR not followed by LF). Ranges that meet give
  // every line exactly once. The view is valid until the next call. Raises LogLoadError when a read fails.
  Lines linesStartingIn(std::uint64_t begin, std::uint64_t end);

 private:
  std::uint64_t lineStartAtOrAfter(std::uint64_t offset);
  void load(std::uint64_t upto);
  std::uint64_t loadedEnd() const noexcept { return start_ + used_; }
  const char* at(std::uint64_t offset) const noexcept { return data_.get() + (offset - start_); }

  int fd_;
  std::string name_;
  std::uint64_t origin_;
  std::uint64_t size_;
  std::unique_ptr<char[]> data_;  // the bytes from start_, used_ of them read, capacity_ allocated
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::uint64_t start_ = 0;
};

// The bytes of a text, as they are.
std::unique_ptr<ByteSource> openTextSource(std::string_view text);

}  // namespace kelvane::logscan_detail
