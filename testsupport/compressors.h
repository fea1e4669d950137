// The compression programs Debian ships, for tests of input that is told by content: each one's
// path and the name its format goes by in error texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::testing {

struct Compressor {
  const char* tool;    // the program, run as "<tool> -c"
  const char* format;  // "gzip", "zstd", "xz", "bzip2"
};

inline constexpr Compressor kCompressors[] = {
    {"/usr/bin/gzip", "gzip"}, {"/usr/bin/zstd", "zstd"}, {"/usr/bin/xz", "xz"}, {"/usr/bin/bzip2", "bzip2"}};

// Whether every program of kCompressors is installed (scripts/install-deps.sh installs them).
bool compressorsInstalled();

// bytes compressed by the program ("-c" to standard output, then options, e.g. a level: "-1"); fails
// the test when it does not succeed.
std::string compressedBy(const Compressor& compressor, std::string_view bytes,
                         const std::vector<std::string>& options = {});

}  // namespace kelvane::testing
