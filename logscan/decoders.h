// The compressed formats a log may come in, told by content: gzip, zstd, xz and bzip2, each decoded
// through its own library behind one small interface.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kelvane::logscan_detail {

enum class Compression { kNone, kGzip, kZstd, kXz, kBzip2 };

// Enough leading bytes to tell every format apart (bzip2's needs its first block's magic too, so that
// a line that happens to begin with "BZh" is not taken for one).
inline constexpr std::size_t kCompressionMagicBytes = 10;

// The format of content beginning with head (size bytes, fewer when the content is shorter).
Compression compressionOf(const unsigned char* head, std::size_t size) noexcept;

// One compressed stream decoded step by step.
class Decoder {
 public:
  enum class Step {
    kMore,  // made what progress it could; more input or more room may be needed
    kEnd,   // a stream (a gzip member, a bzip2 stream, the last xz stream, a zstd frame) ended
  };

  virtual ~Decoder() = default;
  // Decodes from in (inSize bytes; advanced past what was used) into out. inputEnded: no input follows
  // what is given. Raises LogLoadError with the reason, e.g. "corrupt zstd data (...)".
  virtual Step step(const unsigned char*& in, std::size_t& inSize, unsigned char*& out, std::size_t& outSize,
                    bool inputEnded) = 0;
  // Whether the bytes after an ended stream begin another one, which is decoded as part of the same
  // content (as the tools' -d does); the decoder is made ready for it.
  virtual bool nextStream(const unsigned char* in, std::size_t inSize) = 0;
  // Whether bytes after the last stream that begin none are an error (else ignored, as gzip -d and
  // bzip2 -d ignore them).
  virtual bool trailingIsError() const noexcept = 0;
  // "gzip", "zstd", "xz", "bzip2".
  virtual const char* name() const noexcept = 0;

 protected:
  [[noreturn]] void fail(const std::string& input, const std::string& reason) const;
};

// A decoder of format for the input named input (the name is what its errors report).
std::unique_ptr<Decoder> makeDecoder(Compression format, const std::string& input);

}  // namespace kelvane::logscan_detail
