// The copy of a capture through libpcap's pcap_dump.
#include "watch/capture/capture_writer.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "watch/capture/pcap_file_reader.h"

namespace kelvane {
namespace {

// libpcap's handles take DLT_ values, which differ from the files' numbers for raw IP alone among the
// link types the watch reads.
int dltOfLinkType(std::uint32_t linkType) noexcept { return linkType == 101 ? DLT_RAW : static_cast<int>(linkType); }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept { return a >= 0 ? a / b : (a - b + 1) / b; }

}  // namespace

std::unique_ptr<CaptureWriter> CaptureWriter::create(const std::string& path, bool overwrite, int& error) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  std::unique_ptr<CaptureWriter> writer(new CaptureWriter(path));
  writer->fd_ = fd;
  return writer;
}

CaptureWriter::~CaptureWriter() {
  if (dumper_ != nullptr) pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
  if (dead_ != nullptr) pcap_close(static_cast<pcap_t*>(dead_));
  if (fd_ >= 0) ::close(fd_);
}

void CaptureWriter::fail(std::string reason) {
  if (error_.empty()) error_ = std::move(reason);
}

bool CaptureWriter::begin(std::uint32_t linkType) {
  // The header's snapshot length: no frame of a live capture or of a capture file is longer.
  pcap_t* dead = pcap_open_dead(dltOfLinkType(linkType), static_cast<int>(kPcapMaxCaptured));
  if (dead == nullptr) {
    fail("libpcap cannot open a handle to write with");
    return false;
  }
  dead_ = dead;
  FILE* file = ::fdopen(fd_, "wb");
  if (file == nullptr) {
    fail(std::strerror(errno));
    return false;
  }
  fd_ = -1;  // the FILE owns it now
  pcap_dumper_t* dumper = pcap_dump_fopen(dead, file);
  if (dumper == nullptr) {
    fail(pcap_geterr(dead));
    std::fclose(file);
    return false;
  }
  dumper_ = dumper;
  linkType_ = linkType;
  return true;
}

bool CaptureWriter::write(const Datagram& datagram) {
  if (!error_.empty()) return false;
  if (datagram.frame == nullptr) return true;
  if (dumper_ == nullptr && !begin(datagram.linkType)) return false;
  if (datagram.linkType != linkType_) {
    fail("a frame of link type " + std::to_string(datagram.linkType) + " after frames of link type " +
         std::to_string(linkType_) + ", which one pcap file cannot hold");
    return false;
  }
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(floorDiv(datagram.timeNs, 1'000'000'000));
  header.ts.tv_usec = static_cast<suseconds_t>((datagram.timeNs - header.ts.tv_sec * 1'000'000'000LL) / 1000);
  header.caplen = static_cast<bpf_u_int32>(datagram.frameCount);
  header.len = static_cast<bpf_u_int32>(datagram.frameLength);
  pcap_dump(static_cast<u_char*>(dumper_), &header, datagram.frame);
  // pcap_dump reports nothing; the stream's error flag keeps a failed write (a full disk).
  if (std::ferror(pcap_dump_file(static_cast<pcap_dumper_t*>(dumper_)))) {
    fail(std::strerror(errno));
    return false;
  }
  return true;
}

bool CaptureWriter::finish(std::uint32_t linkType) {
  if (dumper_ == nullptr && error_.empty()) begin(linkType);
  if (dumper_ != nullptr) {
    auto* dumper = static_cast<pcap_dumper_t*>(dumper_);
    FILE* file = pcap_dump_file(dumper);
    if (pcap_dump_flush(dumper) != 0 || std::ferror(file)) fail(std::strerror(errno));
    // pcap_dump_close closes the stream without saying whether the close wrote.
    if (::fsync(fileno(file)) != 0 && errno != EINVAL && errno != EROFS) fail(std::strerror(errno));
    pcap_dump_close(dumper);
    dumper_ = nullptr;
  }
  return error_.empty();
}

void CaptureWriter::discard() noexcept {
  if (dumper_ != nullptr) pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
  dumper_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

}  // namespace kelvane
