// The reader of classic pcap files: the file taken in large blocks, one record per call. libpcap's own
// reader makes two stdio calls per record, which alone cost more than the whole watch may take.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/messages.h"
#include "watch/capture/capture_input.h"
#include "watch/capture/link_layer.h"

namespace kelvane {

// libpcap's largest snapshot length: the largest captured length of a record that it accepts (a larger
// one means a damaged file), and the snapshot length of the handles this layer opens dead.
inline constexpr std::uint32_t kPcapMaxCaptured = 262144;

class PcapFileReader {
 public:
  enum class Next { kFrame, kEnd, kError };

  // A reader of input, which it does not own; name is how error texts call the file.
  PcapFileReader(CaptureInput& input, std::string name);
  PcapFileReader(const PcapFileReader&) = delete;
  PcapFileReader& operator=(const PcapFileReader&) = delete;

  // Reads the file header. True when the file is classic pcap, version 2 (either byte order,
  // microsecond or nanosecond timestamps). Otherwise the bytes read so far are left in unread(), for
  // the reader of another format to take first.
  bool readHeader();
  std::span<const std::uint8_t> unread() const noexcept { return {buffer_ + pos_, end_ - pos_}; }

  LinkType linkType() const noexcept { return linkType_; }
  // The link type as the header numbers it (a LINKTYPE_ value), its FCS bits cleared.
  std::uint32_t linkTypeNumber() const noexcept { return linkTypeNumber_; }

  // The next record. frame stays valid until the next call. End at the end of the file; Error for a
  // damaged record, a file cut inside one or a failed read (damaged compressed content too), with
  // error() saying which.
  Next next(const std::uint8_t*& frame, std::uint32_t& captured, std::uint32_t& wireLength,
            std::int64_t& timeNs) {
    if (end_ - pos_ < 16 && !refill(16)) return tail();
    const std::uint8_t* h = buffer_ + pos_;
    const std::uint32_t seconds = field(h), fraction = field(h + 4);
    captured = field(h + 8);
    wireLength = field(h + 12);
    if (captured > kPcapMaxCaptured) return damaged(msg::kCaptureRecordTooLarge);
    if (end_ - pos_ < 16 + captured && !refill(16 + captured)) return damaged(msg::kCaptureEndsInRecord);
    h = buffer_ + pos_;
    frame = h + 16;
    pos_ += 16 + captured;
    timeNs = static_cast<std::int64_t>(seconds) * 1'000'000'000 +
             static_cast<std::int64_t>(fraction) * (nano_ ? 1 : 1000);
    return Next::kFrame;
  }

  const std::string& error() const noexcept { return error_; }

  // The frame of the record after the one next() gave last, and its captured bytes as far as the
  // buffer holds them; nullptr when the buffer does not hold that record's header yet.
  const std::uint8_t* peekFrame(std::uint32_t& captured) const noexcept {
    if (end_ - pos_ < 16) return nullptr;
    const std::uint8_t* h = buffer_ + pos_;
    captured = std::min<std::uint32_t>(field(h + 8), static_cast<std::uint32_t>(end_ - pos_ - 16));
    return h + 16;
  }

 private:
  std::uint32_t field(const std::uint8_t* p) const noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return swapped_ ? __builtin_bswap32(v) : v;
  }
  // Moves the unread bytes to the front and reads more, until at least `need` bytes are unread.
  // False when the file ends first.
  bool refill(std::size_t need);
  Next tail();
  Next damaged(std::string_view what);

  CaptureInput& input_;
  std::string name_;
  // The buffer, inside storage_: see the constructor for where it begins.
  std::vector<std::uint8_t> storage_;
  std::uint8_t* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0, end_ = 0;
  bool swapped_ = false, nano_ = false, eof_ = false;
  LinkType linkType_ = LinkType::kOther;
  std::uint32_t linkTypeNumber_ = 0;
  std::string error_;
};

}  // namespace kelvane
