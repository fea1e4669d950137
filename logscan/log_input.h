// The bytes of a scan's input: a descriptor read to its end, or a text in memory, gzip inflated when
// the content is gzip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane::logscan_detail {

// Bytes read from an input. Unlike a vector it leaves new room uninitialised (pages not yet read into
// cost no memory) and grows by realloc, which moves a large block without copying it.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(data_); }

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Room for exactly capacity bytes, if there is less.
  void reserve(std::size_t capacity);
  // Grows the room geometrically when needed; new bytes are uninitialised.
  void resize(std::size_t size);
  void append(const char* bytes, std::size_t count);
  void clear() noexcept { size_ = 0; }
  // Gives the memory back.
  void release() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The first line end (CR, LF or NUL) in bytes, or nullptr.
const char* findLineEnd(const char* bytes, std::size_t size) noexcept;

// The entry of a line too long for a chunk, made while the line was read piece by piece.
struct LongLineEntry {
  bool present = false;    // false also when a NUL ended the input right at the line's start
  std::string_view text;   // the entry, address "=" key
  bool endsInput = false;  // a NUL ended the line, and with it the input
};

// A line read piece by piece into a buffer from base on, kept short as it grows. Its entry needs only
// the text before its first blank and the part after its last double quote but for its last character,
// so once a blank and a later quote (not the last byte read) are in, the bytes between them go: one
// blank and one quote stay, which leaves a line of the same entry. What is held is then about the
// entry plus the last piece, however long the line; only an entry that is itself long stays long.
class LongLine {
 public:
  explicit LongLine(std::size_t base) noexcept : base_(base), blankFrom_(base), quoteFrom_(base) {}
  // Call after bytes were appended to the line (and after a line end was cut off).
  void shorten(ByteBuffer& bytes) noexcept;
  // Replaces the line held in bytes from base on with its entry; returns the entry's size.
  std::size_t makeEntry(ByteBuffer& bytes);

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t base_;
  std::size_t blank_ = kNone;  // the first blank of the line, once read
  std::size_t blankFrom_;      // where the search for the blank goes on
  std::size_t quoteFrom_;      // where the search for a quote goes on
};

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
    std::string_view bytes;  // whole lines, from the first line start in the range
    bool atEnd;              // the bytes reach the end of the file
    // The last line that starts in the range when it reaches far past the range's end: it is read
    // through once, by this range alone, and given as its entry after the lines of bytes.
    LongLineEntry longLine;
  };

  // The lines that start at offsets from begin to before end (relative to origin), where a line starts at
  // 0 and after each line break (an LF, a CR LF pair, a CR not followed by LF). Ranges that meet give
  // every line exactly once. A range within one line reads only itself and a little more. The views are
  // valid until the next call. Raises LogLoadError when a read fails.
  Lines linesStartingIn(std::uint64_t begin, std::uint64_t end);

 private:
  static constexpr std::uint64_t kNone = static_cast<std::uint64_t>(-1);
  std::uint64_t nextLineStart(std::uint64_t offset, std::uint64_t limit);
  LongLineEntry readLongLine(std::uint64_t lineStart, std::size_t piece);
  void load(std::uint64_t upto);
  std::uint64_t loadedEnd() const noexcept { return start_ + data_.size(); }
  const char* at(std::uint64_t offset) const noexcept { return data_.data() + (offset - start_); }

  int fd_;
  std::string name_;
  std::uint64_t origin_;
  std::uint64_t size_;
  ByteBuffer data_;  // the bytes from start_ on (until a long line is shortened in it)
  std::uint64_t start_ = 0;
};

// The bytes of a text, as they are.
std::unique_ptr<ByteSource> openTextSource(std::string_view text);

}  // namespace kelvane::logscan_detail
