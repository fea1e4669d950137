// The flood of spoofed sources, written record by record.
#include "testsupport/source_flood.h"

#include <algorithm>
#include <random>
#include <vector>

#include "testsupport/capture_file_writer.h"

namespace kelvane::testing {

namespace {

void writeDatagram(CaptureFileWriter& writer, std::uint32_t source, std::uint8_t ttl = 100) {
  std::uint8_t ip[24] = {};
  ip[0] = 0x45;
  ip[3] = 24;  // total length
  ip[8] = ttl;
  ip[9] = 17;
  for (int i = 0; i < 4; ++i) ip[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
  writer.frame(ip, sizeof ip, sizeof ip, std::int64_t{1766052000} * 1'000'000'000);
}

}  // namespace

bool writeSourceFlood(const std::string& path, const SourceFlood& flood) {
  const std::uint64_t datagrams = std::uint64_t{flood.sources} * static_cast<std::uint64_t>(flood.each);
  std::mt19937_64 rng(datagrams);
  const std::uint64_t from = datagrams / 100 * static_cast<std::uint64_t>(flood.fromPercent);
  const std::uint64_t to = std::max(from + 1, datagrams / 100 * static_cast<std::uint64_t>(flood.toPercent));
  std::vector<std::uint64_t> at;
  for (int i = 0; i < flood.senderDatagrams; ++i) at.push_back(from + rng() % (to - from));
  std::sort(at.begin(), at.end());
  if (flood.senderInARow) std::fill(at.begin(), at.end(), at.empty() ? 0 : at.front());

  CaptureFileWriter writer(path, kFileLinkRaw);
  std::size_t next = 0;
  std::uint64_t written = 0;
  for (std::uint32_t i = 0; i < flood.sources; ++i) {
    for (int k = 0; k < flood.each; ++k, ++written) {
      for (; next < at.size() && at[next] == written; ++next) writeDatagram(writer, flood.sender, flood.senderTtl);
      writeDatagram(writer, 0x64400000u + i);
    }
  }
  for (; next < at.size(); ++next) writeDatagram(writer, flood.sender, flood.senderTtl);
  return writer.close();
}

}  // namespace kelvane::testing
