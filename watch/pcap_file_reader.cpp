// The classic pcap reader, in large blocks.
#include "watch/pcap_file_reader.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane {
namespace {

// The link types of a file header that the capture understands, as libpcap names them. Every other
// one goes to libpcap's reader, which maps the rest.
int mapLinkType(std::uint32_t linkType) {
  switch (linkType & 0x0FFFFFFF) {  // the high bits carry FCS information, not the type
    case 0: return DLT_NULL;
    case 1: return DLT_EN10MB;
    case 101: return DLT_RAW;
    case 108: return DLT_LOOP;
    case 113: return DLT_LINUX_SLL;
    case 228: return DLT_IPV4;
    case 276: return DLT_LINUX_SLL2;
    default: return -1;
  }
}

}  // namespace

std::unique_ptr<PcapFileReader> PcapFileReader::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::unique_ptr<PcapFileReader> reader(new PcapFileReader());
  // The reader owns the descriptor from here, so its destructor closes it on every early return
  // below.
  reader->fd_ = fd;
  reader->path_ = path;
  // Never grown later: the largest request, a 16-byte record header plus 262144 captured bytes, is
  // 262160 and fits, so refill has room to read.
  reader->buffer_.resize(kPcapReadBlock);
  if (!reader->refill(24)) return nullptr;
  const std::uint8_t* h = reader->buffer_.data();
  std::uint32_t magic;
  std::memcpy(&magic, h, 4);
  switch (magic) {
    case 0xA1B2C3D4: break;
    case 0xD4C3B2A1: reader->swapped_ = true; break;
    case 0xA1B23C4D: reader->nano_ = true; break;
    case 0x4D3CB2A1: reader->swapped_ = reader->nano_ = true; break;
    default: return nullptr;
  }
  const std::uint32_t versions = reader->field(h + 4);
  // Two 16-bit fields loaded as one word. For version 2.4 on a little-endian host, an unswapped
  // file gives 0x00040002, major in the low half; a swapped one gives 0x00020004, major in the
  // high half.
  const std::uint16_t major = static_cast<std::uint16_t>(reader->swapped_ ? versions >> 16 : versions & 0xFFFF);
  if (major != 2) return nullptr;
  reader->linkType_ = mapLinkType(reader->field(h + 20));
  if (reader->linkType_ < 0) return nullptr;
  reader->pos_ = 24;
  return reader;
}

PcapFileReader::~PcapFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Moving the bytes invalidates pointers into the buffer, so next() takes its header pointer again
// afterwards.
bool PcapFileReader::refill(std::size_t need) {
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < need && !eof_) {
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) error_ = path_ + ": " + std::strerror(errno);
      eof_ = true;
      break;
    }
    end_ += static_cast<std::size_t>(n);
  }
  return end_ >= need;
}

PcapFileReader::Next PcapFileReader::tail() {
  // Tested first because a failed read with no bytes left would otherwise pass for a clean end.
  if (!error_.empty()) return Next::Error;
  if (end_ == pos_) return Next::End;
  return damaged("the file ends inside a record header");
}

PcapFileReader::Next PcapFileReader::damaged(const char* what) {
  // next() comes here after a short refill whatever its cause, so a read error that refill stored
  // is kept.
  if (error_.empty()) error_ = path_ + ": " + what;
  return Next::Error;
}

}  // namespace kelvane
