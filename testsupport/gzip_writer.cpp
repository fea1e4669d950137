// gzip data written with zlib.
#include "testsupport/gzip_writer.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <fstream>

namespace kelvane::testing {

// Compresses a text in memory with a single deflate call and, when a file is wanted, writes that
// result out in binary mode.
std::string gzipped(std::string_view text) {
  z_stream z{};
  // 16 + 15: a gzip wrapper around a deflate stream with the largest window.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size for this stream, so one Z_FINISH call can reach
  // Z_STREAM_END without a loop that drains the output.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the bound to the bytes really produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void writeGzip(const std::string& path, std::string_view text) {
  const std::string bytes = gzipped(text);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace kelvane::testing
