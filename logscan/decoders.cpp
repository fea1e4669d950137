// gzip through zlib, zstd through libzstd, xz through liblzma, bzip2 through libbz2.
#include "logscan/decoders.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "logscan/log_load_error.h"

namespace kelvane::logscan_detail {

namespace {

constexpr unsigned char kGzip[] = {0x1f, 0x8b};
constexpr unsigned char kZstd[] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr unsigned char kXz[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr unsigned char kBzipBlock[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char kBzipEnd[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

template <std::size_t N>
bool startsWith(const unsigned char* bytes, std::size_t size, const unsigned char (&magic)[N]) noexcept {
  return size >= N && std::memcmp(bytes, magic, N) == 0;
}

// zstd's skippable frames carry no content but may stand between frames.
bool startsZstdFrame(const unsigned char* b, std::size_t size) noexcept {
  if (startsWith(b, size, kZstd)) return true;
  return size >= 4 && (b[0] & 0xf0) == 0x50 && b[1] == 0x2a && b[2] == 0x4d && b[3] == 0x18;
}

bool startsBzip2(const unsigned char* b, std::size_t size) noexcept {
  if (size < 10 || b[0] != 'B' || b[1] != 'Z' || b[2] != 'h' || b[3] < '1' || b[3] > '9') return false;
  return std::memcmp(b + 4, kBzipBlock, 6) == 0 || std::memcmp(b + 4, kBzipEnd, 6) == 0;
}

// The libraries take their sizes as unsigned int; a step gives them at most this much at a time.
constexpr std::size_t kStepLimit = std::size_t{1} << 30;

class GzipDecoder : public Decoder {
 public:
  explicit GzipDecoder(std::string input) : input_(std::move(input)) {
    // 16 + 15: a gzip wrapper around a deflate stream with the largest window.
    if (inflateInit2(&stream_, 16 + 15) != Z_OK) fail(input_, "out of memory");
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
    if (rc == Z_BUF_ERROR && !(inSize == 0 && inputEnded)) return Step::kMore;
    if (rc == Z_MEM_ERROR) fail(input_, "out of memory");
    if (rc == Z_BUF_ERROR) fail(input_, "unexpected end of gzip data");
    std::string reason = "corrupt gzip data";
    if (stream_.msg != nullptr) reason += std::string(" (") + stream_.msg + ")";
    fail(input_, reason);
  }
  bool nextStream(const unsigned char* in, std::size_t inSize) override {
    if (!startsWith(in, inSize, kGzip)) return false;
    inflateReset(&stream_);
    return true;
  }
  bool trailingIsError() const noexcept override { return false; }
  const char* name() const noexcept override { return "gzip"; }

 private:
  std::string input_;
  z_stream stream_{};
};

class ZstdDecoder : public Decoder {
 public:
  explicit ZstdDecoder(std::string input) : input_(std::move(input)), stream_(ZSTD_createDStream()) {
    if (stream_ == nullptr) fail(input_, "out of memory");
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
    if (ZSTD_isError(rc)) fail(input_, std::string("corrupt zstd data (") + ZSTD_getErrorName(rc) + ")");
    if (rc == 0) return Step::kEnd;
    if (inSize == 0 && inputEnded && output.pos == 0) fail(input_, "unexpected end of zstd data");
    return Step::kMore;
  }
  bool nextStream(const unsigned char* in, std::size_t inSize) override { return startsZstdFrame(in, inSize); }
  bool trailingIsError() const noexcept override { return true; }
  const char* name() const noexcept override { return "zstd"; }

 private:
  std::string input_;
  ZSTD_DStream* stream_;
};

class XzDecoder : public Decoder {
 public:
  explicit XzDecoder(std::string input) : input_(std::move(input)) {
    // Streams in a row are one content, as xz -d reads them.
    if (lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) fail(input_, "out of memory");
  }
  ~XzDecoder() override { lzma_end(&stream_); }

  Step step(const unsigned char*& in, std::size_t& inSize, unsigned char*& out, std::size_t& outSize,
            bool inputEnded) override {
    stream_.next_in = in;
    stream_.avail_in = inSize;
    stream_.next_out = out;
    stream_.avail_out = outSize;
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
        if (inputEnded && made == 0) fail(input_, "unexpected end of xz data");
        return Step::kMore;
      case LZMA_MEM_ERROR: fail(input_, "out of memory");
      case LZMA_FORMAT_ERROR: fail(input_, "corrupt xz data (not in the xz format)");
      case LZMA_OPTIONS_ERROR: fail(input_, "corrupt xz data (unsupported options)");
      default: fail(input_, "corrupt xz data");
    }
  }
  bool nextStream(const unsigned char*, std::size_t) override { return false; }  // the decoder reads them
  bool trailingIsError() const noexcept override { return true; }
  const char* name() const noexcept override { return "xz"; }

 private:
  std::string input_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class Bzip2Decoder : public Decoder {
 public:
  explicit Bzip2Decoder(std::string input) : input_(std::move(input)) { init(); }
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
      if (inSize == 0 && inputEnded && outGiven == stream_.avail_out) fail(input_, "unexpected end of bzip2 data");
      return Step::kMore;
    }
    if (rc == BZ_MEM_ERROR) fail(input_, "out of memory");
    fail(input_, "corrupt bzip2 data");
  }
  bool nextStream(const unsigned char* in, std::size_t inSize) override {
    if (!startsBzip2(in, inSize)) return false;
    BZ2_bzDecompressEnd(&stream_);
    init();
    return true;
  }
  bool trailingIsError() const noexcept override { return false; }
  const char* name() const noexcept override { return "bzip2"; }

 private:
  void init() {
    stream_ = bz_stream{};
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) fail(input_, "out of memory");
  }

  std::string input_;
  bz_stream stream_{};
};

}  // namespace

void Decoder::fail(const std::string& input, const std::string& reason) const { throw LogLoadError(input, reason); }

Compression compressionOf(const unsigned char* head, std::size_t size) noexcept {
  if (startsWith(head, size, kGzip)) return Compression::kGzip;
  if (startsWith(head, size, kZstd)) return Compression::kZstd;
  if (startsWith(head, size, kXz)) return Compression::kXz;
  if (startsBzip2(head, size)) return Compression::kBzip2;
  return Compression::kNone;
}

std::unique_ptr<Decoder> makeDecoder(Compression format, const std::string& input) {
  switch (format) {
    case Compression::kGzip: return std::make_unique<GzipDecoder>(input);
    case Compression::kZstd: return std::make_unique<ZstdDecoder>(input);
    case Compression::kXz: return std::make_unique<XzDecoder>(input);
    case Compression::kBzip2: return std::make_unique<Bzip2Decoder>(input);
    case Compression::kNone: break;
  }
  return nullptr;
}

}  // namespace kelvane::logscan_detail
