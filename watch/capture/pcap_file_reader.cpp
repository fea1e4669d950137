// The classic pcap reader, in large blocks.
#include "watch/capture/pcap_file_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/tunables.h"

namespace kelvane {

namespace {

constexpr std::size_t kAlignmentPage = 4096;

}  // namespace

PcapFileReader::PcapFileReader(CaptureInput& input, std::string name) : input_(input), name_(std::move(name)) {
  // Room for a block behind the largest record, so that any record fits whole.
  size_ = kCaptureFileReadBlock + 16 + kPcapMaxCaptured;
  // The buffer begins half a page past a page boundary. Reads of a plain file take whole blocks, so
  // they start at file offsets that are multiples of the page size, and the kernel copies each from a
  // page-aligned page of its cache to buffer_ + end_, where end_ is the few bytes left of the record
  // that the last block cut. A buffer that begins near a page boundary (as a large allocation does,
  // 16 bytes past one) puts every destination byte a few bytes past its source byte within the page,
  // and the copy's loads wait on its own earlier stores to the same offset of another page (4K
  // aliasing): the watch ran about a tenth slower.
  storage_.resize(size_ + kAlignmentPage);
  const auto at = reinterpret_cast<std::uintptr_t>(storage_.data());
  const std::uintptr_t offset = (kAlignmentPage / 2 - at % kAlignmentPage + kAlignmentPage) % kAlignmentPage;
  buffer_ = storage_.data() + offset;
}

bool PcapFileReader::readHeader() {
  if (!refill(24)) return false;
  const std::uint8_t* h = buffer_ + pos_;
  std::uint32_t magic;
  std::memcpy(&magic, h, 4);
  switch (magic) {
    case 0xA1B2C3D4: break;
    case 0xD4C3B2A1: swapped_ = true; break;
    case 0xA1B23C4D: nano_ = true; break;
    case 0x4D3CB2A1: swapped_ = nano_ = true; break;
    default: return false;
  }
  const std::uint32_t versions = field(h + 4);
  const std::uint16_t major = static_cast<std::uint16_t>(swapped_ ? versions >> 16 : versions & 0xFFFF);
  if (major != 2) return false;
  linkType_ = linkTypeOfFile(field(h + 20));
  linkTypeNumber_ = field(h + 20) & 0x0FFFFFFF;
  pos_ += 24;
  return true;
}

bool PcapFileReader::refill(std::size_t need) {
  if (pos_ > 0) {
    std::memmove(buffer_, buffer_ + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < need && !eof_) {
    // A block at a time, or what the record needs; the buffer's whole size only for a long record.
    const std::size_t want = std::min(size_ - end_, std::max(kCaptureFileReadBlock, need - end_));
    const std::size_t n = input_.read(buffer_ + end_, want);
    if (n == 0) {
      if (input_.failed()) error_ = name_ + ": " + input_.reason();
      eof_ = true;
      break;
    }
    end_ += n;
  }
  return end_ >= need;
}

PcapFileReader::Next PcapFileReader::tail() {
  if (!error_.empty()) return Next::kError;
  if (end_ == pos_) return Next::kEnd;
  return damaged(msg::kCaptureEndsInRecordHeader);
}

PcapFileReader::Next PcapFileReader::damaged(std::string_view what) {
  if (error_.empty()) error_ = name_ + ": " + std::string(what);
  return Next::kError;
}

}  // namespace kelvane
