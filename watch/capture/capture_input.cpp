// A capture's bytes, decoded on the way when they are compressed.
#include "watch/capture/capture_input.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/decompression.h"
#include "common/messages.h"
#include "common/posix_file.h"
#include "common/tunables.h"

namespace kelvane {

namespace {

// A failed read of the descriptor, carried out of the decoder's read to where it is recorded.
struct DescriptorFailed {
  int code;
};

}  // namespace

CaptureInput::CaptureInput(int fd) : fd_(fd) {
  // A pipe may hand over the first bytes one at a time.
  head_.resize(kCompressionMagicBytes);
  std::size_t got = 0;
  while (got < head_.size()) {
    const IoResult read = readSome(fd_, head_.data() + got, head_.size() - got);
    // Bytes already read are given up: once reason_ is set, read() returns 0 from the first call.
    if (!read.ok()) {
      errorCode_ = read.error;
      reason_ = std::strerror(read.error);
      break;
    }
    // The end may come early: a file of 3 bytes leaves got at 3, and the format is judged by those
    // alone.
    if (read.bytes == 0) break;
    got += read.bytes;
    consumed_ += read.bytes;
  }
  head_.resize(got);
  const Compression format = compressionOf(reinterpret_cast<const unsigned char*>(head_.data()), got);
  if (failed() || format == Compression::kNone) return;
  try {
    // The decoder gets the bytes already read as well, since the descriptor cannot be assumed to
    // go back.
    decoding_ = std::make_unique<DecodingReader>(
        makeDecoder(format), [this](unsigned char* out, std::size_t size) { return readDescriptor(out, size); },
        head_, kCaptureFileReadBlock);
  } catch (const DecodeError& error) {
    reason_ = error.reason();
  }
  head_.clear();
}

CaptureInput::~CaptureInput() = default;

std::size_t CaptureInput::read(void* out, std::size_t size) noexcept {
  if (failed() || size == 0) return 0;
  auto* to = static_cast<unsigned char*>(out);
  try {
    if (decoding_) return decoding_->read(to, size);
    // Plain content: the first bytes are handed out before the descriptor is read further,
    // possibly in several calls when size is small.
    if (headUsed_ < head_.size()) {
      const std::size_t n = std::min(size, head_.size() - headUsed_);
      std::memcpy(to, head_.data() + headUsed_, n);
      headUsed_ += n;
      return n;
    }
    return readDescriptor(to, size);
  } catch (const DescriptorFailed& failure) {
    // The code is what tells a failed descriptor from damaged content, for which it stays 0.
    errorCode_ = failure.code;
    reason_ = std::strerror(failure.code);
  } catch (const DecodeError& error) {
    reason_ = error.reason();
  } catch (const std::bad_alloc&) {
    reason_ = std::string(msg::kOutOfMemory);
  }
  return 0;
}

std::size_t CaptureInput::readDescriptor(unsigned char* out, std::size_t size) {
  const IoResult read = readSome(fd_, out, size);
  // Thrown because the decoder's callback returns only a count, where 0 would pass for the end of
  // the data. read() turns it into a recorded reason.
  if (!read.ok()) throw DescriptorFailed{read.error};
  // Counted before decoding, so progress compares compressed bytes with the compressed file's
  // size.
  consumed_ += read.bytes;
  return read.bytes;
}

}  // namespace kelvane
