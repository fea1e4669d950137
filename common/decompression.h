// The compressed formats an input may come in, told by content: gzip, zstd, xz and bzip2, each decoded
// through its own library behind one small interface. The log scan and the capture reader both read
// through it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvane {

enum class Compression { kNone, kGzip, kZstd, kXz, kBzip2 };

// Enough leading bytes to tell every format apart (bzip2's needs its first block's magic too, so that
// a line that happens to begin with "BZh" is not taken for one).
inline constexpr std::size_t kCompressionMagicBytes = 10;

// The format of content beginning with head (size bytes, fewer when the content is shorter).
Compression compressionOf(const unsigned char* head, std::size_t size) noexcept;

// Compressed content that cannot be decoded. reason() (and what()) is a few words naming the format,
// "unexpected end of gzip data", "corrupt zstd data (Unknown frame descriptor)"; the reader of the
// input adds its name.
class DecodeError : public Error {
 public:
  explicit DecodeError(const std::string& reason) : Error(reason) {}
  std::string reason() const { return what(); }
};

// One compressed stream decoded step by step.
class Decoder {
 public:
  enum class Step {
    kMore,  // made what progress it could; more input or more room may be needed
    kEnd,   // a stream (a gzip member, a bzip2 stream, the last xz stream, a zstd frame) ended
  };

  virtual ~Decoder() = default;
  // Decodes from in (inSize bytes; advanced past what was used) into out. inputEnded: no input follows
  // what is given. Raises DecodeError.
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
};

// A decoder of format; nullptr for kNone. Raises DecodeError("out of memory") when its library cannot
// start one.
std::unique_ptr<Decoder> makeDecoder(Compression format);

// Compressed content decoded as it is read: streams in a row are one content. The compressed bytes
// come from readCompressed, which returns 0 at their end and raises what its own failures are; the
// bytes taken already to tell the format come first.
class DecodingReader {
 public:
  using ReadCompressed = std::function<std::size_t(unsigned char* out, std::size_t size)>;

  // head: the content's first bytes, at most inputBytes; inputBytes: the size of the reads of
  // readCompressed, at least kCompressionMagicBytes.
  DecodingReader(std::unique_ptr<Decoder> decoder, ReadCompressed readCompressed, std::string_view head,
                 std::size_t inputBytes);

  // Up to size decoded bytes into out; 0 at the end of the content. Raises DecodeError for damaged
  // content, content cut short, or bytes after the last stream where the format allows none; the
  // bytes decoded before the damage come first, and every read after it raises the error again.
  std::size_t read(unsigned char* out, std::size_t size);

 private:
  // Decodes into out until some bytes are made or the content ends; room is what is left of out.
  void readInto(unsigned char* out, std::size_t& room);
  void refill();

  std::unique_ptr<Decoder> decoder_;
  ReadCompressed readCompressed_;
  std::unique_ptr<unsigned char[]> in_;
  std::size_t inputBytes_;
  const unsigned char* next_ = nullptr;
  std::size_t left_ = 0;
  bool inputEnded_ = false;
  bool done_ = false;
  std::optional<DecodeError> failure_;
};

}  // namespace kelvane
