// A reader of classic pcap files that takes the file in large blocks, for the formats that need no
// more than that; everything else is left to libpcap's own reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvane {

// Read in blocks of this size: the whole memory the reader holds, whatever the file's size.
inline constexpr std::size_t kPcapReadBlock = 1 << 20;

// The largest captured length of a record that libpcap accepts; a larger one means a damaged file.
inline constexpr std::uint32_t kPcapMaxCaptured = 262144;

class PcapFileReader {
 public:
  enum class Next { Frame, End, Error };

  // Opens path when it is a classic pcap file (either byte order, microsecond or nanosecond
  // timestamps) whose link type maps to one libpcap link type. Returns nullptr for anything else
  // (pcapng, another format, a file that cannot be opened), which libpcap then opens or refuses.
  static std::unique_ptr<PcapFileReader> open(const std::string& path);

  ~PcapFileReader();
  PcapFileReader(const PcapFileReader&) = delete;
  PcapFileReader& operator=(const PcapFileReader&) = delete;

  // The libpcap link type (DLT_...).
  int linkType() const noexcept { return linkType_; }

  // The next record. frame stays valid until the next call. End at the end of the file; Error for a
  // damaged record or a file cut inside one, with error() saying which.
  Next next(const std::uint8_t*& frame, std::uint32_t& captured, std::uint32_t& wireLength,
            std::int64_t& timeNs) {
    if (end_ - pos_ < 16 && !refill(16)) return tail();
    const std::uint8_t* h = buffer_.data() + pos_;
    const std::uint32_t seconds = field(h), fraction = field(h + 4);
    captured = field(h + 8);
    wireLength = field(h + 12);
    if (captured > kPcapMaxCaptured) return damaged("a record's captured length is too large");
    if (end_ - pos_ < 16 + captured && !refill(16 + captured)) return damaged("the file ends inside a record");
    h = buffer_.data() + pos_;
    frame = h + 16;
    pos_ += 16 + captured;
    timeNs = static_cast<std::int64_t>(seconds) * 1'000'000'000 +
             static_cast<std::int64_t>(fraction) * (nano_ ? 1 : 1000);
    return Next::Frame;
  }

  const std::string& error() const noexcept { return error_; }

 private:
  PcapFileReader() = default;
  std::uint32_t field(const std::uint8_t* p) const noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return swapped_ ? __builtin_bswap32(v) : v;
  }
  // Moves the unread bytes to the front and reads more, until at least `need` bytes are unread.
  // False when the file ends first.
  bool refill(std::size_t need);
  Next tail();
  Next damaged(const char* what);

  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  bool swapped_ = false, nano_ = false, eof_ = false;
  int linkType_ = -1;
  std::string path_, error_;
};

}  // namespace kelvane
