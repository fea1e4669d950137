// Capture files: the block reader for classic pcap, libpcap for the rest, both through the input that
// decodes compressed files.
#include "watch/capture/capture_file.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/messages.h"
#include "common/posix_file.h"
#include "watch/capture/capture_filter.h"
#include "watch/capture/capture_input.h"
#include "watch/capture/pcap_file_reader.h"

namespace kelvane {

// Turns a capture into a run of IP datagrams, with one of two readers chosen when it is opened.
// The block reader tries the header first; if it declines, libpcap reads through a stdio stream
// whose callbacks replay the bytes already taken and then continue from the same input. Both
// readers then follow one path for each record: closed flag, filter, search for an IP datagram,
// with frames that hold none offered to the ARP bookkeeping. The stream keeps a bare pointer to
// the Feed, so the Feed has to outlive the libpcap handle.
struct CaptureFile::Feed {
  CaptureInput* input = nullptr;
  std::vector<std::uint8_t> prefix;
  std::size_t prefixAt = 0;
};

namespace {

// Never joins held bytes and fresh input in one call, since stdio accepts a short count: with 24
// bytes held and 4096 asked for, the first call gives 24 and the next one reads the input.
ssize_t feedRead(void* cookie, char* out, std::size_t size) {
  auto& feed = *static_cast<CaptureFile::Feed*>(cookie);
  if (feed.prefixAt < feed.prefix.size()) {
    const std::size_t n = std::min(size, feed.prefix.size() - feed.prefixAt);
    std::memcpy(out, feed.prefix.data() + feed.prefixAt, n);
    feed.prefixAt += n;
    return static_cast<ssize_t>(n);
  }
  const std::size_t n = feed.input->read(out, size);
  // To stdio a count of 0 is a normal end, so a failed input has to become -1 or a damaged file
  // would seem merely to stop there.
  if (n == 0 && feed.input->failed()) {
    // libpcap words a failed read with errno; damaged compressed content has none of its own, and
    // the file's error text then takes the input's reason instead.
    errno = feed.input->errorCode() != 0 ? feed.input->errorCode() : EIO;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

// The descriptor belongs to the CaptureFile, which closes it after libpcap has let go of the stream.
int feedClose(void*) { return 0; }

// The seconds are widened before they are multiplied: 2 s and 5 ns give 2'000'000'005.
std::int64_t timeOf(const pcap_pkthdr& header) noexcept {
  // Opened with nanosecond precision: tv_usec holds nanoseconds.
  return static_cast<std::int64_t>(header.ts.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(header.ts.tv_usec);
}

}  // namespace

std::unique_ptr<CaptureFile> CaptureFile::open(const std::string& path, std::string& error) {
  std::unique_ptr<CaptureFile> file(new CaptureFile());
  if (path == "-") {
    // owned_ stays empty here, so destroying the CaptureFile leaves standard input open.
    file->fd_ = STDIN_FILENO;
  } else {
    OpenResult opened = openFile(path, O_RDONLY);
    if (!opened) {
      error = path + ": " + opened.cause.reason();
      return nullptr;
    }
    file->owned_ = std::move(opened.fd);
    file->fd_ = file->owned_.get();
    struct stat info {};
    // A failed fstat costs only the total shown as progress; the file is still read.
    if (::fstat(file->fd_, &info) == 0 && S_ISREG(info.st_mode)) file->total_ = static_cast<std::uint64_t>(info.st_size);
  }
  file->path_ = path;
  file->input_ = std::make_unique<CaptureInput>(file->fd_);
  auto reader = std::make_unique<PcapFileReader>(*file->input_, path);
  if (reader->readHeader()) {
    file->linkType_ = reader->linkType();
    file->linkTypeNumber_ = static_cast<int>(reader->linkTypeNumber());
    file->reader_ = std::move(reader);
    return file;
  }
  // Content that cannot be decoded ends here, before libpcap could blame the format. A failed read
  // of the descriptor is not caught by this test and goes on to libpcap, which meets it through
  // feedRead.
  if (file->decodeFailed()) {
    error = file->decodeError();
    return nullptr;
  }
  // Not classic pcap: libpcap reads the bytes already taken, then the rest of the input.
  file->feed_ = std::make_unique<Feed>();
  file->feed_->input = file->input_.get();
  const auto taken = reader->unread();
  // Copied before the reader is destroyed, so the prefix does not depend on the reader's buffer.
  file->feed_->prefix.assign(taken.begin(), taken.end());
  reader.reset();
  FILE* stream = ::fopencookie(file->feed_.get(), "r", cookie_io_functions_t{feedRead, nullptr, nullptr, feedClose});
  if (stream == nullptr) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  file->pcap_ = pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (file->pcap_ == nullptr) {
    // libpcap takes over the stream only on success, when pcap_close also closes it; after a
    // failure it has to be closed here.
    std::fclose(stream);
    error = file->decodeFailed() ? file->decodeError() : std::string(errbuf);
    return nullptr;
  }
  file->linkType_ = linkTypeOfDlt(pcap_datalink(file->pcap_));
  file->linkTypeNumber_ = pcap_datalink(file->pcap_);
  return file;
}

// After the body the members go in reverse order of declaration: feed_ and reader_ before input_,
// and input_ before owned_, so each goes before what it reads from.
CaptureFile::~CaptureFile() {
  // libpcap lets go of the stream first; the descriptor under it closes with owned_.
  if (pcap_ != nullptr) pcap_close(pcap_);
}

// The closed flag is read again for every record, so close also ends a long run of frames that are
// filtered out or hold no datagram. Ending that way sets no error text.
ReceiveStatus CaptureFile::next(Datagram& datagram) {
  if (!reader_) return nextFromPcap(datagram);
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ReceiveStatus::kFailed;
    const std::uint8_t* frame = nullptr;
    std::uint32_t captured = 0, wireLength = 0;
    std::int64_t timeNs = 0;
    const PcapFileReader::Next next = reader_->next(frame, captured, wireLength, timeNs);
    if (next == PcapFileReader::Next::kEnd) return ReceiveStatus::kEndOfFile;
    if (next == PcapFileReader::Next::kError) {
      if (error_.empty()) error_ = reader_->error();
      return ReceiveStatus::kFailed;
    }
    // A rejected frame does not reach noteArp either, so a filter such as "tcp" also keeps ARP
    // senders out of linkBindings.
    if (filter_ && !filter_->passes(frame, captured, wireLength)) continue;
    if (!findIpDatagram(linkType_, frame, captured, wireLength, datagram)) {
      noteArp(frame, captured);
      continue;
    }
    datagram.timeNs = timeNs;
    if (lookahead_) {
      // The hint assumes that the next frame has a link header as long as this one's: after 14
      // bytes of Ethernet header, a next frame of 74 captured bytes gives 60 bytes ahead, and one
      // of 14 or fewer gives none. That frame has passed neither the filter nor the datagram
      // search, so it may never be delivered.
      const auto linkHeader = static_cast<std::size_t>(datagram.bytes - frame);
      std::uint32_t aheadCaptured = 0;
      const std::uint8_t* ahead = reader_->peekFrame(aheadCaptured);
      const bool held = ahead != nullptr && aheadCaptured > linkHeader;
      datagram.ahead = held ? ahead + linkHeader : nullptr;
      datagram.aheadCount = held ? aheadCaptured - linkHeader : 0;
    } else {
      datagram.ahead = nullptr;  // no hint left from an earlier file of a chain
    }
    return ReceiveStatus::kDatagram;
  }
}

ReceiveStatus CaptureFile::nextFromPcap(Datagram& datagram) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ReceiveStatus::kFailed;
    pcap_pkthdr* header = nullptr;
    const u_char* frame = nullptr;
    const int status = pcap_next_ex(pcap_, &header, &frame);
    // For a file this negative status is the normal end, so it has to be tested before the general
    // check for errors below.
    if (status == PCAP_ERROR_BREAK) return ReceiveStatus::kEndOfFile;
    if (status < 0) {
      if (error_.empty())
        error_ = decodeFailed() ? decodeError() : msg::format(msg::kCaptureStopped, "file", pcap_geterr(pcap_));
      return ReceiveStatus::kFailed;
    }
    if (status == 0) continue;
    if (filter_ && !filter_->passes(frame, header->caplen, header->len)) continue;
    if (!findIpDatagram(linkType_, frame, header->caplen, header->len, datagram)) {
      noteArp(frame, header->caplen);
      continue;
    }
    datagram.timeNs = timeOf(*header);
    datagram.ahead = nullptr;
    return ReceiveStatus::kDatagram;
  }
}

void CaptureFile::noteArp(const std::uint8_t* frame, std::size_t captured) {
  LinkBinding sender;
  // The limit is tested first, so once the list is full no further frame is parsed for ARP.
  if (bindings_.size() >= kMaxLinkBindings || !findArpSender(linkType_, frame, captured, sender)) return;
  // The set decides whether the pair is new and the vector keeps the order of first sight. An
  // address seen with a second link address counts as a new pair.
  if (bound_.emplace(sender.address, sender.linkAddress).second) bindings_.push_back(sender);
}

// The result replaces the earlier filter either way, so after false no filter is in place.
bool CaptureFile::setFilter(const std::string& expression, std::string& error) {
  filter_ = CaptureFilter::compile(expression, linkType_, error);
  return filter_ != nullptr;
}

// Only raises the flag; the descriptor and the libpcap handle stay until the destructor, so a next
// running on another thread does not lose them midway.
void CaptureFile::close() noexcept { closed_.store(true, std::memory_order_release); }

SourceProgress CaptureFile::progress() const noexcept {
  return {input_->consumed(), total_};
}

// An error code of 0 on a failed input marks a decoding failure; a failed read carries its errno.
bool CaptureFile::decodeFailed() const noexcept { return input_->failed() && input_->errorCode() == 0; }

std::string CaptureFile::decodeError() const { return path_ + ": " + input_->reason(); }

std::string CaptureFile::errorText() const { return error_; }

std::string CaptureFile::linkTypeText() const {
  std::string text = std::to_string(linkTypeNumber_);
  // Header numbers and libpcap's numbers agree but for a few old types, none of which the watch reads.
  if (const char* name = pcap_datalink_val_to_name(linkTypeNumber_)) text += std::string(" (") + name + ")";
  return text;
}

}  // namespace kelvane
