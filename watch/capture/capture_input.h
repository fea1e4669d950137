// The bytes of a capture as its readers take them: the descriptor's as they stand, or decoded when the
// content is gzip, zstd, xz or bzip2 (told by its first bytes, so that a pipe works as a file does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvane {

class DecodingReader;

class CaptureInput {
 public:
  // Reads fd, which it does not own, from where it stands. Reads the first bytes at once, to tell
  // the format; a failure there shows in the first read().
  explicit CaptureInput(int fd);
  ~CaptureInput();
  CaptureInput(const CaptureInput&) = delete;
  CaptureInput& operator=(const CaptureInput&) = delete;

  // Up to size bytes of the capture into out; 0 at its end, and after a failure, from then on.
  std::size_t read(void* out, std::size_t size) noexcept;

  // Whether a read failed, and why: the system's reason, or what was wrong with the compressed
  // content ("unexpected end of gzip data").
  bool failed() const noexcept { return !reason_.empty(); }
  const std::string& reason() const noexcept { return reason_; }
  // The errno value of a failed read of the descriptor; 0 for damaged compressed content.
  int errorCode() const noexcept { return errorCode_; }

  // Bytes taken from the descriptor so far: of the compressed file when it is compressed.
  std::uint64_t consumed() const noexcept { return consumed_; }

 private:
  std::size_t readDescriptor(unsigned char* out, std::size_t size);

  int fd_;
  std::string head_;  // the first bytes, read to tell the format, until the reader takes them
  std::size_t headUsed_ = 0;
  std::unique_ptr<DecodingReader> decoding_;
  std::uint64_t consumed_ = 0;
  std::string reason_;
  int errorCode_ = 0;
};

}  // namespace kelvane
