// gzip through zlib, zstd through libzstd, xz through liblzma, bzip2 through libbz2, and the reader
// that decodes streams in a row as one content.
#include "common/decompression.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "common/messages.h"

namespace kelvane {

namespace {

// Recognises compressed content by its leading bytes and decodes it through one of four library
// adapters. compressionOf names the format, makeDecoder builds its adapter, and DecodingReader
// drives that: read calls readInto, which hands buffered bytes to step and calls refill when the
// buffer is empty or the decoder stalls. A step moves the caller's pointers and counts by what the
// library used and made, and the reader judges progress by those counts. When a stream ends,
// nextStream decides whether the bytes behind it continue the content.
constexpr unsigned char kGzip[] = {0x1f, 0x8b};
constexpr unsigned char kZstd[] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr unsigned char kXz[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr unsigned char kBzipBlock[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char kBzipEnd[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

template <std::size_t N>
bool startsWith(const unsigned char* bytes, std::size_t size, const unsigned char (&magic)[N]) noexcept {
  // The size test comes first, so content shorter than the magic is a mismatch and is not read
  // past its end.
  return size >= N && std::memcmp(bytes, magic, N) == 0;
}

// zstd's skippable frames carry no content but may stand between frames.
bool startsZstdFrame(const unsigned char* b, std::size_t size) noexcept {
  if (startsWith(b, size, kZstd)) return true;
  return size >= 4 && (b[0] & 0xf0) == 0x50 && b[1] == 0x2a && b[2] == 0x4d && b[3] == 0x18;
}

bool startsBzip2(const unsigned char* b, std::size_t size) noexcept {
  // Ten bytes are needed: "BZh", a digit from 1 to 9 and six bytes of block magic. An empty stream
  // has no block, so the end mark in the same place counts too.
  if (size < 10 || b[0] != 'B' || b[1] != 'Z' || b[2] != 'h' || b[3] < '1' || b[3] > '9') return false;
  return std::memcmp(b + 4, kBzipBlock, 6) == 0 || std::memcmp(b + 4, kBzipEnd, 6) == 0;
}

[[noreturn]] void fail(const std::string& reason) { throw DecodeError(reason); }

// The libraries take their sizes as unsigned int; a step gives them at most this much at a time.
constexpr std::size_t kStepLimit = std::size_t{1} << 30;

class GzipDecoder : public Decoder {
 public:
  GzipDecoder() {
    // 16 + 15: a gzip wrapper around a deflate stream with the largest window.
    if (inflateInit2(&stream_, 16 + 15) != Z_OK) fail(std::string(msg::kOutOfMemory));
  }
  ~GzipDecoder() override { inflateEnd(&stream_); }

  Step step(const unsigned char*& in, std::size_t& inSize, unsigned char*& out, std::size_t& outSize,
            bool inputEnded) override {
    stream_.next_in = const_cast<unsigned char*>(in);
    stream_.avail_in = static_cast<uInt>(std::min(inSize, kStepLimit));
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(std::min(outSize, kStepLimit));
    const uInt inGiven = stream_.avail_in, outGiven = stream_.avail_out;
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    in += inGiven - stream_.avail_in;
    inSize -= inGiven - stream_.avail_in;
    out += outGiven - stream_.avail_out;
    outSize -= outGiven - stream_.avail_out;
    if (rc == Z_STREAM_END) return Step::kEnd;
    if (rc == Z_OK) return Step::kMore;
    // Z_BUF_ERROR says only that this call could get nowhere. It means a stream cut short once the
    // input is used up and ended; before that the reader refills and calls again.
    if (rc == Z_BUF_ERROR && !(inSize == 0 && inputEnded)) return Step::kMore;
    if (rc == Z_MEM_ERROR) fail(std::string(msg::kOutOfMemory));
    if (rc == Z_BUF_ERROR) fail(msg::format(msg::kDecodeUnexpectedEnd, "gzip"));
    if (stream_.msg != nullptr) fail(msg::format(msg::kDecodeCorruptBecause, "gzip", stream_.msg));
    fail(msg::format(msg::kDecodeCorrupt, "gzip"));
  }
  bool nextStream(const unsigned char* in, std::size_t inSize) override {
    if (!startsWith(in, inSize, kGzip)) return false;
    // Keeps the allocated state and the gzip setting from the constructor; the next step supplies
    // input and room anew.
    inflateReset(&stream_);
    return true;
  }
  bool trailingIsError() const noexcept override { return false; }
  const char* name() const noexcept override { return "gzip"; }

 private:
  z_stream stream_{};
};

class ZstdDecoder : public Decoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {
    if (stream_ == nullptr) fail(std::string(msg::kOutOfMemory));
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  Step step(const unsigned char*& in, std::size_t& inSize, unsigned char*& out, std::size_t& outSize,
            bool inputEnded) override {
    ZSTD_inBuffer input{in, inSize, 0};
    ZSTD_outBuffer output{out, outSize, 0};
    const std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
    in += input.pos;
    inSize -= input.pos;
    out += output.pos;
    outSize -= output.pos;
    if (ZSTD_isError(rc)) fail(msg::format(msg::kDecodeCorruptBecause, "zstd", ZSTD_getErrorName(rc)));
    if (rc == 0) return Step::kEnd;
    // A result above 0 means the frame is unfinished or output is still held back. zstd can hold
    // decoded bytes after taking the last input, so the content counts as cut short only when a
    // call also makes nothing.
    if (inSize == 0 && inputEnded && output.pos == 0) fail(msg::format(msg::kDecodeUnexpectedEnd, "zstd"));
    return Step::kMore;
  }
  // No reset is needed: after a finished frame the next ZSTD_decompressStream call starts a new
  // one.
  bool nextStream(const unsigned char* in, std::size_t inSize) override { return startsZstdFrame(in, inSize); }
  bool trailingIsError() const noexcept override { return true; }
  const char* name() const noexcept override { return "zstd"; }

 private:
  ZSTD_DStream* stream_;
};

class XzDecoder : public Decoder {
 public:
  XzDecoder() {
    // Streams in a row are one content, as xz -d reads them.
    if (lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) fail(std::string(msg::kOutOfMemory));
  }
  ~XzDecoder() override { lzma_end(&stream_); }

  Step step(const unsigned char*& in, std::size_t& inSize, unsigned char*& out, std::size_t& outSize,
            bool inputEnded) override {
    stream_.next_in = in;
    stream_.avail_in = inSize;
    stream_.next_out = out;
    stream_.avail_out = outSize;
    // With LZMA_CONCATENATED, liblzma reports LZMA_STREAM_END only under LZMA_FINISH, since
    // another stream could still follow. If inputEnded were not passed on, the end would not be
    // reported.
    const lzma_ret rc = lzma_code(&stream_, inputEnded ? LZMA_FINISH : LZMA_RUN);
    in = stream_.next_in;
    inSize = stream_.avail_in;
    const std::size_t made = outSize - stream_.avail_out;
    out = stream_.next_out;
    outSize = stream_.avail_out;
    switch (rc) {
      case LZMA_OK: return Step::kMore;
      case LZMA_STREAM_END: return Step::kEnd;
      case LZMA_BUF_ERROR:
        if (inputEnded && made == 0) fail(msg::format(msg::kDecodeUnexpectedEnd, "xz"));
        return Step::kMore;
      case LZMA_MEM_ERROR: fail(std::string(msg::kOutOfMemory));
      case LZMA_FORMAT_ERROR: fail(msg::format(msg::kDecodeCorruptBecause, "xz", "not in the xz format"));
      case LZMA_OPTIONS_ERROR: fail(msg::format(msg::kDecodeCorruptBecause, "xz", "unsupported options"));
      default: fail(msg::format(msg::kDecodeCorrupt, "xz"));
    }
  }
  bool nextStream(const unsigned char*, std::size_t) override { return false; }  // the decoder reads them
  bool trailingIsError() const noexcept override { return true; }
  const char* name() const noexcept override { return "xz"; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class Bzip2Decoder : public Decoder {
 public:
  Bzip2Decoder() { init(); }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }

  Step step(const unsigned char*& in, std::size_t& inSize, unsigned char*& out, std::size_t& outSize,
            bool inputEnded) override {
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    stream_.avail_in = static_cast<unsigned>(std::min(inSize, kStepLimit));
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = static_cast<unsigned>(std::min(outSize, kStepLimit));
    const unsigned inGiven = stream_.avail_in, outGiven = stream_.avail_out;
    const int rc = BZ2_bzDecompress(&stream_);
    in += inGiven - stream_.avail_in;
    inSize -= inGiven - stream_.avail_in;
    out += outGiven - stream_.avail_out;
    outSize -= outGiven - stream_.avail_out;
    if (rc == BZ_STREAM_END) return Step::kEnd;
    if (rc == BZ_OK) {
      // libbz2 returns BZ_OK even when it got nowhere, so a cut is found from the counts: no input
      // left or to come, and nothing made in this step.
      if (inSize == 0 && inputEnded && outGiven == stream_.avail_out) fail(msg::format(msg::kDecodeUnexpectedEnd, "bzip2"));
      return Step::kMore;
    }
    if (rc == BZ_MEM_ERROR) fail(std::string(msg::kOutOfMemory));
    fail(msg::format(msg::kDecodeCorrupt, "bzip2"));
  }
  bool nextStream(const unsigned char* in, std::size_t inSize) override {
    if (!startsBzip2(in, inSize)) return false;
    // libbz2 has no reset call, so the old state is freed before init sets up a new one.
    BZ2_bzDecompressEnd(&stream_);
    init();
    return true;
  }
  bool trailingIsError() const noexcept override { return false; }
  const char* name() const noexcept override { return "bzip2"; }

 private:
  void init() {
    // Null allocator fields make libbz2 use malloc and free. The null state also means that, if
    // init fails here from nextStream, the destructor's BZ2_bzDecompressEnd finds nothing to free
    // a second time.
    stream_ = bz_stream{};
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) fail(std::string(msg::kOutOfMemory));
  }

  bz_stream stream_{};
};

}  // namespace

Compression compressionOf(const unsigned char* head, std::size_t size) noexcept {
  // The four magics begin with different bytes, so the order of these tests does not change the
  // result.
  if (startsWith(head, size, kGzip)) return Compression::kGzip;
  if (startsWith(head, size, kZstd)) return Compression::kZstd;
  if (startsWith(head, size, kXz)) return Compression::kXz;
  if (startsBzip2(head, size)) return Compression::kBzip2;
  return Compression::kNone;
}

std::unique_ptr<Decoder> makeDecoder(Compression format) {
  switch (format) {
    case Compression::kGzip: return std::make_unique<GzipDecoder>();
    case Compression::kZstd: return std::make_unique<ZstdDecoder>();
    case Compression::kXz: return std::make_unique<XzDecoder>();
    case Compression::kBzip2: return std::make_unique<Bzip2Decoder>();
    case Compression::kNone: break;
  }
  return nullptr;
}

DecodingReader::DecodingReader(std::unique_ptr<Decoder> decoder, ReadCompressed readCompressed,
                               std::string_view head, std::size_t inputBytes)
    : decoder_(std::move(decoder)),
      readCompressed_(std::move(readCompressed)),
      in_(std::make_unique<unsigned char[]>(inputBytes)),
      inputBytes_(inputBytes) {
  std::memcpy(in_.get(), head.data(), head.size());
  next_ = in_.get();
  left_ = head.size();
}

std::size_t DecodingReader::read(unsigned char* out, std::size_t size) {
  if (failure_) throw *failure_;
  // A size of 0 must leave here: readInto loops while room is unchanged, and without room no
  // output could end that loop.
  if (done_ || size == 0) return 0;
  std::size_t room = size;
  try {
    readInto(out, room);
  } catch (const DecodeError& error) {
    // What was decoded before the damage is handed over first (the decoders count it before they
    // raise); the error comes with the next read, and every one after it.
    failure_ = error;
    // With nothing decoded in this call the error goes out at once. If 300 of 4096 bytes were
    // made, room is 3796, read returns 300 and the next call throws failure_. Failures of
    // readCompressed_ that are not DecodeErrors pass through and are not kept.
    if (room == size) throw;
  }
  return size - room;
}

void DecodingReader::readInto(unsigned char* out, std::size_t& room) {
  const std::size_t size = room;
  // Stops at the first step that makes output, so a read may return fewer bytes than asked for; 0
  // is left to mean the end.
  while (room == size) {
    if (left_ == 0 && !inputEnded_) refill();
    const std::size_t inBefore = left_;
    const Decoder::Step step = decoder_->step(next_, left_, out, room, inputEnded_);
    if (step == Decoder::Step::kEnd) {
      while (left_ < kCompressionMagicBytes && !inputEnded_) refill();
      // The bytes gathered above let nextStream see a whole magic even when the buffer ended in
      // the middle of it. After continue, the loop goes on only if the ended stream made no output
      // in this call; otherwise the next read takes up the new stream.
      if (left_ != 0 && decoder_->nextStream(next_, left_)) continue;
      if (left_ != 0 && decoder_->trailingIsError())
        throw DecodeError(msg::format(msg::kDecodeCorruptBecause, decoder_->name(), msg::kDecodeTrailingBytes));
      done_ = true;
      break;
    }
    // No progress at all: the decoder waits for input.
    if (room == size && left_ == inBefore) {
      // Neither count moved, so the step would repeat itself for ever without more input. Bytes
      // may still be unread here, which is why refill adds to them.
      if (inputEnded_) throw DecodeError(msg::format(msg::kDecodeUnexpectedEnd, decoder_->name()));
      refill();
    }
  }
}

void DecodingReader::refill() {
  // Keep the unread bytes, then read behind them.
  if (left_ != 0 && next_ != in_.get()) std::memmove(in_.get(), next_, left_);
  next_ = in_.get();
  // A full buffer must not reach the read below: a request for 0 bytes would return 0 and be taken
  // for the end of the input. With 3 bytes unread in a buffer of 4096, the request is for 4093.
  if (left_ == inputBytes_) return;
  const std::size_t n = readCompressed_(in_.get() + left_, inputBytes_ - left_);
  if (n == 0) inputEnded_ = true;
  left_ += n;
}

}  // namespace kelvane
