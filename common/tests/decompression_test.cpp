// The shared decoders and the reader of compressed content, on what the compression programs write.
#include "common/decompression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "testsupport/compressors.h"

namespace kelvane {
namespace {

using testing::kCompressors;

// Compressed bytes handed over a few at a time, as a pipe may; the head is what the reader of the
// format took to tell it.
struct Decoded {
  std::string bytes;   // decoded before the end or the error
  std::string error;   // the DecodeError's reason, empty at a clean end
  std::string second;  // the reason raised by one more read after the error
};

Decoded decode(std::string_view compressed, std::size_t readSize) {
  const std::size_t headSize = std::min(compressed.size(), kCompressionMagicBytes);
  const std::string_view head = compressed.substr(0, headSize);
  std::size_t at = headSize;
  DecodingReader reader(
      makeDecoder(compressionOf(reinterpret_cast<const unsigned char*>(head.data()), head.size())),
      [&](unsigned char* out, std::size_t size) {
        const std::size_t n = std::min({size, compressed.size() - at, std::size_t{7777}});
        std::memcpy(out, compressed.data() + at, n);
        at += n;
        return n;
      },
      head, 1 << 16);
  Decoded result;
  std::string piece(readSize, '\0');
  try {
    for (;;) {
      const std::size_t n = reader.read(reinterpret_cast<unsigned char*>(piece.data()), piece.size());
      if (n == 0) break;
      result.bytes.append(piece.data(), n);
    }
  } catch (const DecodeError& e) {
    result.error = e.reason();
    try {
      reader.read(reinterpret_cast<unsigned char*>(piece.data()), piece.size());
    } catch (const DecodeError& again) {
      result.second = again.reason();
    }
  }
  return result;
}

std::string sampleContent() {
  std::string text;
  for (int i = 0; text.size() < (300u << 10); ++i)
    text += "line " + std::to_string(i) + " of " + std::to_string(i * 7919 % 1000) + "\n";
  return text;
}

TEST(Decompression, EveryFormatDecodesWholeAndReportsDamageAfterTheBytesBeforeIt) {
  if (!testing::compressorsInstalled()) GTEST_SKIP() << "a compression program is missing (scripts/install-deps.sh)";
  const std::string content = sampleContent();
  for (const auto& c : kCompressors) {
    SCOPED_TRACE(c.format);
    const std::string whole = testing::compressedBy(c, content);
    const std::size_t half = content.size() / 2;
    const std::string two =
        testing::compressedBy(c, content.substr(0, half)) + testing::compressedBy(c, content.substr(half));
    const bool trailingIsError = std::string_view(c.format) == "zstd" || std::string_view(c.format) == "xz";
    std::string checkFlipped = whole;
    for (std::size_t i = checkFlipped.size() - 4; i < checkFlipped.size(); ++i) checkFlipped[i] = ~checkFlipped[i];

    const struct {
      const char* name;
      std::string compressed;
      std::string content;  // what decodes, or for damage the content the decoded bytes begin
      std::string error;    // the reason's beginning; empty: a clean end
    } cases[] = {
        {"whole", whole, content, ""},
        {"two streams in a row", two, content, ""},
        {"cut short", whole.substr(0, whole.size() * 2 / 3), content, std::string("unexpected end of ") + c.format},
        {"the first bytes only", whole.substr(0, 12), "", std::string("unexpected end of ") + c.format},
        {"check or footer damaged", checkFlipped, content, std::string("corrupt ") + c.format + " data"},
        // zstd and xz refuse them, gzip -d and bzip2 -d leave them.
        {"bytes after the stream", whole + "bytes that begin no stream", content,
         trailingIsError ? std::string("corrupt ") + c.format + " data" : ""},
    };
    for (const auto& k : cases) {
      for (const std::size_t readSize : {std::size_t{1000}, std::size_t{1} << 20}) {
        SCOPED_TRACE(std::string(k.name) + ", reads of " + std::to_string(readSize));
        const Decoded d = decode(k.compressed, readSize);
        if (k.error.empty()) {
          EXPECT_EQ(d.error, "");
          EXPECT_EQ(d.bytes, k.content);
          continue;
        }
        EXPECT_EQ(d.error.rfind(k.error, 0), 0u) << d.error;
        EXPECT_EQ(d.second, d.error) << "every read after the damage raises it again";
        EXPECT_LE(d.bytes.size(), k.content.size());
        EXPECT_EQ(d.bytes, k.content.substr(0, d.bytes.size())) << "the bytes before the damage are the content's";
      }
    }
  }
}

TEST(Decompression, FormatsAreToldByContent) {
  const struct {
    std::string head;
    Compression format;
  } cases[] = {
      {"\x1f\x8b\x08", Compression::kGzip},
      {std::string("\x28\xb5\x2f\xfd", 4), Compression::kZstd},
      {std::string("\xfd" "7zXZ\0", 6), Compression::kXz},
      {std::string("BZh91AY&SY"), Compression::kBzip2},
      {"BZh9 text", Compression::kNone},  // a line that begins as bzip2's name does
      {"\x1f", Compression::kNone},
      {std::string("\xd4\xc3\xb2\xa1", 4), Compression::kNone},  // classic pcap
      {"", Compression::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compressionOf(reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size()), c.format)
        << ::testing::PrintToString(c.head);
  }
  EXPECT_EQ(makeDecoder(Compression::kNone), nullptr);
}

}  // namespace
}  // namespace kelvane
