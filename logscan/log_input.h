// The byte streams a scan reads: a descriptor read to its end (decoded when the content is gzip, zstd,
// xz or bzip2), or a text in memory.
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
  // Bytes of the underlying input consumed so far (compressed bytes for compressed content).
  virtual std::uint64_t consumed() const noexcept = 0;
  // The size of the underlying input when known, else 0.
  virtual std::uint64_t total() const noexcept = 0;
};

// A source whose first bytes (kLogFormatSampleBytes, common/tunables.h) are read ahead, to be
// looked at before the scan; read() gives them first, then the rest.
class SampledSource final : public ByteSource {
 public:
  explicit SampledSource(ByteSource& inner);
  std::string_view sample() const noexcept { return sample_; }
  std::size_t read(char* out, std::size_t size) override;
  std::uint64_t consumed() const noexcept override { return inner_.consumed(); }
  std::uint64_t total() const noexcept override { return inner_.total(); }

 private:
  ByteSource& inner_;
  std::string sample_;
  std::size_t given_ = 0;
};

// Reads fd from its current position; at most limit bytes when limit is not 0 (a regular file is read
// as it stood when opened). The descriptor is not closed. Content that begins as gzip, zstd, xz or
// bzip2 does is decoded; several members, frames or streams in a row are read as one content. A
// damaged stream raises LogLoadError naming its format ("corrupt xz data", "unexpected end of zstd
// data").
std::unique_ptr<ByteSource> openDescriptorSource(int fd, std::string name, std::uint64_t limit);

// The bytes of a text, as they are.
std::unique_ptr<ByteSource> openTextSource(std::string_view text);

// Whether the bytes of fd at offset begin as compressed content does (read without moving the offset).
bool startsCompressed(int fd, std::uint64_t offset) noexcept;

// The bytes left in fd from its offset when it is a regular file (read no further, even while it
// grows), else 0.
std::uint64_t regularFileRest(int fd) noexcept;

}  // namespace kelvane::logscan_detail
