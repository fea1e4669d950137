// The classic pcap writer of the tests.
#include "testsupport/capture_file_writer.h"

#include <fcntl.h>

#include <string_view>

namespace kelvane::testing {

// Builds a pcap file piece by piece: the constructor queues the file header, frame() queues a
// record header and its bytes, and put() hands the buffer to flush() whenever it reaches 1 MiB. A
// failure at any point, from the open onwards, sticks in ok_, which close() returns once the rest
// is written.
CaptureFileWriter::CaptureFileWriter(const std::string& path, std::uint32_t linkType, PcapPrecision precision)
    : fd_(openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600).fd),
      ok_(fd_.valid()),
      nano_(precision == PcapPrecision::Nanoseconds) {
  // Magic, version 2.4, zone, accuracy, snapshot length, link type; in this machine's byte order.
  const std::uint32_t header[6] = {nano_ ? 0xA1B23C4Du : 0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, linkType};
  put(header, sizeof header);
}

CaptureFileWriter::~CaptureFileWriter() { close(); }

void CaptureFileWriter::frame(const std::uint8_t* frame, std::size_t captured, std::size_t wireLength,
                              std::int64_t timeNs) {
  const std::int64_t perSecond = 1'000'000'000;
  // The time splits into whole seconds and a remainder: 1,500,000,000 ns gives 1 and 500000 with
  // microseconds, 1 and 500000000 with nanoseconds.
  const std::uint32_t record[4] = {
      static_cast<std::uint32_t>(timeNs / perSecond),
      static_cast<std::uint32_t>(nano_ ? timeNs % perSecond : timeNs % perSecond / 1000),
      static_cast<std::uint32_t>(captured),
      static_cast<std::uint32_t>(wireLength),
  };
  put(record, sizeof record);
  put(frame, captured);
}

bool CaptureFileWriter::close() {
  // A second call, such as the destructor's after an explicit close(), repeats the first result.
  if (!fd_) return ok_;
  // flush() stands left of && so that it runs even after an earlier failure.
  ok_ = flush() && ok_;
  ok_ = fd_.close() == 0 && ok_;
  return ok_;
}

void CaptureFileWriter::put(const void* bytes, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  buffer_.insert(buffer_.end(), p, p + size);
  if (buffer_.size() >= (std::size_t{1} << 20)) ok_ = flush() && ok_;
}

bool CaptureFileWriter::flush() {
  if (!fd_) return false;
  const IoResult written =
      writeAll(fd_.get(), std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
  // Emptied after a failed write too, so that a full disk cannot make the buffer grow without end.
  buffer_.clear();
  return written.ok();
}

bool writeCaptureFile(const std::string& path, std::uint32_t linkType, const std::vector<CapturedFrame>& frames,
                      PcapPrecision precision) {
  CaptureFileWriter writer(path, linkType, precision);
  for (const CapturedFrame& f : frames) {
    writer.frame(f.bytes.data(), f.captured ? f.captured : f.bytes.size(),
                 f.wireLength ? f.wireLength : f.bytes.size(), f.timeNs);
  }
  return writer.close();
}

}  // namespace kelvane::testing
