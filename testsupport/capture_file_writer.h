// Classic pcap files for the tests, written by plain code: any link type, cut records, wire lengths
// that differ from what was kept, microsecond or nanosecond timestamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/posix_file.h"

namespace kelvane::testing {

// Link types as capture files number them.
inline constexpr std::uint32_t kFileLinkEthernet = 1;
inline constexpr std::uint32_t kFileLinkRaw = 101;

enum class PcapPrecision { Microseconds, Nanoseconds };

// Writes one record at a time, without holding the file in memory.
class CaptureFileWriter {
 public:
  CaptureFileWriter(const std::string& path, std::uint32_t linkType,
                    PcapPrecision precision = PcapPrecision::Microseconds);
  ~CaptureFileWriter();
  CaptureFileWriter(const CaptureFileWriter&) = delete;
  CaptureFileWriter& operator=(const CaptureFileWriter&) = delete;

  // One record of timeNs: the first `captured` bytes of frame, on the wire wireLength bytes long.
  void frame(const std::uint8_t* frame, std::size_t captured, std::size_t wireLength, std::int64_t timeNs);
  // Writes what is buffered and closes; false when any write failed (a full disk).
  bool close();

 private:
  void put(const void* bytes, std::size_t size);
  bool flush();

  FileDescriptor fd_;
  bool ok_;
  bool nano_;
  std::vector<std::uint8_t> buffer_;
};

// One frame of a whole file.
struct CapturedFrame {
  std::vector<std::uint8_t> bytes;
  std::int64_t timeNs = 0;
  std::size_t wireLength = 0;  // 0: the frame's size
  std::size_t captured = 0;    // 0: the frame's size
};

// Writes the whole file; false when it could not be written.
bool writeCaptureFile(const std::string& path, std::uint32_t linkType, const std::vector<CapturedFrame>& frames,
                      PcapPrecision precision = PcapPrecision::Microseconds);

}  // namespace kelvane::testing
