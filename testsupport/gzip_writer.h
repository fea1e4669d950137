// gzip data for the tests of the log scan, which recognises gzip by content.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::testing {

// text compressed as one gzip member (zlib, default level).
std::string gzipped(std::string_view text);

// Writes text gzip-compressed to path, replacing it.
void writeGzip(const std::string& path, std::string_view text);

}  // namespace kelvane::testing
