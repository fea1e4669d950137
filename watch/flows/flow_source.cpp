// Flow sources: files read in blocks, and UDP sockets read in batches with the kernel's drop counter.
#include "watch/flows/flow_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/integer_text.h"
#include "common/posix_file.h"
#include "common/tunables.h"

namespace kelvane {

namespace {

// The largest UDP payload.
constexpr std::size_t kDatagramBytes = 65536;

std::string systemReason(int error) { return std::strerror(error); }

// A source's own counts with its reader's.
FlowSourceCounts withReader(FlowSourceCounts counts, const FlowMessageReader& reader) {
  // The reader's counts are fetched at each call and put into the by-value copy, so the source's
  // own counts_ keeps its messages and templatesFull fields at their defaults.
  counts.messages = reader.counts();
  counts.templatesFull = reader.templatesFull();
  return counts;
}

// Reads a file or standard input through one fixed buffer. Each pass of run tops the buffer up,
// hands on the whole messages or lines in it, and moves the unfinished tail to the front for the
// next pass.
class FileFlowSource : public FlowSource {
 public:
  FileFlowSource(FileDescriptor fd, bool owned, FlowFormat format, std::uint16_t number)
      : fd_(std::move(fd)), owned_(owned), format_(format) {
    // A file has no sender, so its number goes into the port of the exporter that is passed with
    // each IPFIX message.
    exporter_.port = number;
  }
  ~FileFlowSource() override {
    // Standard input belongs to the process, so its descriptor is released here, before fd_ is
    // destroyed.
    if (!owned_) fd_.release();
  }

  bool run(FlowSink& sink) override {
    std::vector<std::uint8_t> buffer(kFlowFileReadBytes);
    std::size_t held = 0;
    std::uint64_t offset = 0;  // of buffer[0] in the file
    std::optional<FlowTextReader> text;
    // A local copy, so that what is detected during a run does not alter the format asked for.
    FlowFormat format = format_;
    bool atEnd = false;
    while (!closed_.load(std::memory_order_relaxed)) {
      // Nothing is read into a full buffer, so it has to be large enough for the longest IPFIX
      // message: the 16-bit length allows 65535 bytes.
      if (!atEnd && held < buffer.size()) {
        const IoResult got = readSome(fd_.get(), buffer.data() + held, buffer.size() - held);
        if (!got.ok()) {
          error_ = systemReason(got.error);
          return false;
        }
        counts_.bytes += got.bytes;
        held += got.bytes;
        atEnd = got.bytes == 0;
        // A pipe may deliver only a few bytes at a time. Detection waits until 64 are held, or
        // until the input ends, so that it does not judge a header by a fragment.
        if (!atEnd && held < buffer.size() && format == FlowFormat::kAuto && held < 64) continue;
      }
      if (format == FlowFormat::kAuto) {
        format = flowFormatOf(std::string_view(reinterpret_cast<const char*>(buffer.data()), held));
        if (format == FlowFormat::kAuto) {
          if (held == 0) return true;  // an empty file holds no flows
          error_ = "not a flow format this reads (IPFIX, argus, pmacct or nfdump records)";
          return false;
        }
      }
      std::size_t used = 0;
      if (format == FlowFormat::kIpfix) {
        // Takes each complete message in turn; a length of 0 ends the loop and leaves the rest for
        // the checks below.
        for (;;) {
          const std::size_t length = ipfixMessageLength(buffer.data() + used, held - used);
          if (length == 0) break;
          reader_.read(buffer.data() + used, length, exporter_, sink);
          used += length;
        }
        const std::size_t rest = held - used;
        // What is left is the start of a message; a header that cannot begin one (another version, a
        // length below its header) leaves no way to find the next, as a file has no markers.
        const bool header = rest >= 4;
        // Version 10 and the length are big-endian words at bytes 0 and 2. A tail starting 00 0A
        // 00 0F gives a length of 15, below the 16-byte header, and fails. With fewer than four
        // bytes left the check waits for the next pass.
        if (header && (buffer[used] != 0 || buffer[used + 1] != 10 ||
                       ((std::size_t{buffer[used + 2]} << 8) | buffer[used + 3]) < 16)) {
          // offset locates the buffer in the file and used the message in the buffer: with offset
          // 1000 and used 200, the text says byte 1200.
          error_ = "no IPFIX message at byte " + std::to_string(offset + used);
          reader_.finish();
          return false;
        }
        if (atEnd) {
          counts_.cutMessage = rest != 0;
          break;
        }
      } else {
        // Built once, when the format is known, and kept across blocks, because it carries the CSV
        // header and any JSON object still open.
        if (!text) text.emplace(format);
        const char* chars = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
          const void* lf = std::memchr(chars + used, '\n', held - used);
          if (lf == nullptr) break;
          const std::size_t end = static_cast<const char*>(lf) - chars;
          text->line(std::string_view(chars + used, end - used), sink);
          used = end + 1;
        }
        if (atEnd) {
          // The last line may lack its line break, and it is still handed on as a line.
          if (used < held) text->line(std::string_view(chars + used, held - used), sink);
          used = held;
          break;
        }
        // A line longer than a block is no record of these formats: passed over whole.
        if (used == 0 && held == buffer.size()) {
          text->line(std::string_view(), sink);
          used = held;
        }
      }
      // The ranges may overlap, hence memmove. With 100 bytes held and 70 used, 30 move to the
      // front, held becomes 30 and offset grows by 70.
      std::memmove(buffer.data(), buffer.data() + used, held - used);
      held -= used;
      offset += used;
    }
    reader_.finish();
    if (text) {
      text->finish();
      counts_.textRecords = text->records();
      counts_.badLines = text->badLines();
    }
    return true;
  }

  // run looks at the flag once per pass. Relaxed order is enough, as no other data is passed
  // between threads through it.
  void close() noexcept override { closed_.store(true, std::memory_order_relaxed); }
  bool live() const noexcept override { return false; }
  std::string errorText() const override { return error_; }
  FlowSourceCounts counts() const override { return withReader(counts_, reader_); }

 private:
  FileDescriptor fd_;
  bool owned_;
  FlowFormat format_;
  FlowExporter exporter_;
  FlowMessageReader reader_;
  FlowSourceCounts counts_;
  std::string error_;
  std::atomic<bool> closed_{false};
};

// Receives datagrams in batches on one thread while close may be called from another. The wake
// eventfd lets close interrupt a poll that has no timeout.
class UdpFlowSource : public FlowSource {
 public:
  UdpFlowSource(FileDescriptor socket, FileDescriptor wake, std::uint16_t port)
      : socket_(std::move(socket)), wake_(std::move(wake)), port_(port) {}

  bool run(FlowSink& sink) override {
    const unsigned batch = kFlowReceiveBatch;
    // Each message of a batch owns one slot of the largest payload's size, so no datagram is cut;
    // slot 3 starts at byte 196608.
    std::vector<std::uint8_t> buffers(std::size_t{batch} * kDatagramBytes);
    std::vector<mmsghdr> headers(batch);
    std::vector<iovec> vectors(batch);
    std::vector<sockaddr_storage> peers(batch);
    // Room for one control message holding the 32-bit drop counter.
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint32_t));
    std::vector<std::uint8_t> controls(std::size_t{batch} * kControl);
    pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (!closed_.load(std::memory_order_acquire)) {
      // The kernel overwrites the name and control lengths with what it filled in, so each header
      // is set up afresh before every call.
      for (unsigned i = 0; i < batch; ++i) {
        vectors[i] = {buffers.data() + std::size_t{i} * kDatagramBytes, kDatagramBytes};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &peers[i];
        headers[i].msg_hdr.msg_namelen = sizeof peers[i];
        headers[i].msg_hdr.msg_control = controls.data() + std::size_t{i} * kControl;
        headers[i].msg_hdr.msg_controllen = kControl;
      }
      // Takes what is already queued, up to a full batch, without blocking; waiting is left to
      // poll, which also watches the wake descriptor.
      const int got = ::recvmmsg(socket_.get(), headers.data(), batch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          error_ = systemReason(errno);
          return false;
        }
        // Nothing waiting: sleep until a datagram or the close comes.
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
          error_ = systemReason(errno);
          return false;
        }
        // Which descriptor woke the poll does not matter: the loop condition sees a close, and the
        // next receive finds a datagram.
        continue;
      }
      for (int i = 0; i < got; ++i) {
        const msghdr& h = headers[i].msg_hdr;
        // The cast is for CMSG_NXTHDR, which takes a non-const header in glibc; the header is only
        // read.
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t dropped = 0;
            std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
            // The value is a running total, so it is assigned and not added: readings of 5 and
            // then 8 mean 8 drops.
            counts_.kernelDrops = dropped;  // the socket's count since it opened
          }
        }
        FlowExporter exporter;
        const auto& peer = peers[i];
        if (peer.ss_family == AF_INET) {
          const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
          // An IPv4 address fills the last four of the sixteen address bytes, and an IPv6 address
          // fills them all.
          std::memcpy(exporter.address.bytes.data() + 12, &in.sin_addr, 4);
          exporter.port = ntohs(in.sin_port);
        } else if (peer.ss_family == AF_INET6) {
          const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
          std::memcpy(exporter.address.bytes.data(), &in6.sin6_addr, 16);
          exporter.port = ntohs(in6.sin6_port);
        }
        ++counts_.datagrams;
        counts_.bytes += headers[i].msg_len;
        reader_.read(buffers.data() + static_cast<std::size_t>(i) * kDatagramBytes, headers[i].msg_len, exporter, sink);
      }
    }
    reader_.finish();
    return true;
  }

  void close() noexcept override {
    // The flag is set before the wake-up is written. In the other order run could wake, find the
    // flag still clear and go on. It is not reset, which is why a later run returns at once.
    closed_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // The result can be ignored: a full eventfd counter refuses the write, but is then readable
    // already and wakes the poll.
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  bool live() const noexcept override { return true; }
  std::string errorText() const override { return error_; }
  FlowSourceCounts counts() const override { return withReader(counts_, reader_); }
  std::uint16_t boundPort() const noexcept override { return port_; }

 private:
  FileDescriptor socket_;
  FileDescriptor wake_;
  std::uint16_t port_;
  FlowMessageReader reader_;
  FlowSourceCounts counts_;
  std::string error_;
  std::atomic<bool> closed_{false};
};

std::unique_ptr<FlowSource> openUdp(const std::string& where) {
  // The caller has checked the "udp:" prefix, which is the four characters dropped here.
  const std::string rest = where.substr(4);
  // The last colon divides address from port, so "::1:4739" gives "::1" and "4739" even without
  // brackets.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) throw FlowSourceError("no port after the address (udp:ADDRESS:PORT)");
  std::string host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string portText = rest.substr(colon + 1);
  const auto port = parseIntegerText(portText);
  if (!port || *port < 0 || *port > 65535) throw FlowSourceError("'" + portText + "' is not a port");
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(*port));
    length = sizeof *in;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(*port));
    length = sizeof *in6;
  } else {
    throw FlowSourceError("'" + host + "' is not an IPv4 or IPv6 address");
  }
  FileDescriptor socket(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) throw FlowSourceError(systemReason(errno));
  // As root past the system's maximum; otherwise as much of it as the system allows.
  const int bytes = kFlowSocketBufferBytes;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // Asks for the drop counter with received datagrams. A refusal is not an error: run then finds
  // no such control message and kernelDrops stays 0.
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    throw FlowSourceError(systemReason(errno));
  // Asked of the kernel after the bind, since port 0 makes it choose one.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  const std::uint16_t boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                                   : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  // The counter starts at 0, so the descriptor is not readable until close adds to it.
  FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw FlowSourceError(systemReason(errno));
  return std::make_unique<UdpFlowSource>(std::move(socket), std::move(wake), boundPort);
}

}  // namespace

std::unique_ptr<FlowSource> FlowSource::open(const std::string& where, FlowFormat format, std::uint16_t number) {
  // A prefix test. A file whose name starts with "udp:", or is "-", can be reached through a path
  // such as "./-". format and number play no part for a socket.
  if (where.rfind("udp:", 0) == 0) return openUdp(where);
  if (where == "-") return std::make_unique<FileFlowSource>(FileDescriptor(STDIN_FILENO), false, format, number);
  OpenResult opened = openFile(where, O_RDONLY);
  if (!opened) throw FlowSourceError(opened.cause.reason());
  return std::make_unique<FileFlowSource>(std::move(opened.fd), true, format, number);
}

}  // namespace kelvane
