// A capture file, or standard input, as a source of the traffic watch. Classic pcap is read by the
// block reader; every other format (pcapng above all) by libpcap, from the same descriptor. Either may
// be compressed (gzip, zstd, xz, bzip2), told by content and decoded as it is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/posix_file.h"
#include "watch/capture/link_layer.h"
#include "watch/capture_source.h"

struct pcap;

namespace kelvane {

class CaptureFilter;
class CaptureInput;
class PcapFileReader;

class CaptureFile final : public CaptureSource {
 public:
  // Opens path for reading; "-" is standard input. On failure returns nullptr and sets error to the
  // reason ("<path>: No such file or directory", "unknown file format", "<path>: unexpected end of
  // gzip data"...). A damaged record or damaged compressed content later ends the reading with Failed
  // and errorText() saying why.
  static std::unique_ptr<CaptureFile> open(const std::string& path, std::string& error);

  ~CaptureFile() override;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  ReceiveStatus next(Datagram& datagram) override;
  void close() noexcept override;
  // Bytes taken from the file, of its size; the size is 0 for standard input and anything that is
  // no regular file. A compressed file counts its compressed bytes.
  SourceProgress progress() const noexcept override;
  std::string errorText() const override;

  LinkType linkType() const noexcept { return linkType_; }
  // The file's link type for a message: its number and, where libpcap knows it, its name,
  // "105 (IEEE802_11)".
  std::string linkTypeText() const;

  std::vector<LinkBinding> linkBindings() const override { return bindings_; }
  // The file records no link facts: the subnets are what setSubnets gave (--subnet), the MTU none.
  LinkFacts link() const override { return LinkFacts{std::nullopt, subnets_, {}}; }
  void setSubnets(std::vector<Subnet> subnets) { subnets_ = std::move(subnets); }

  // Passes over every frame that the capture filter expression rejects from now on. False, with
  // libpcap's reason in error, when it does not compile.
  bool setFilter(const std::string& expression, std::string& error);
  // Each datagram from now on comes with a hint to the next one (Datagram::ahead): the next record's
  // bytes in the buffer, from where this datagram began in its frame. Off by default; files read
  // through libpcap give none.
  void setLookahead(bool on) noexcept { lookahead_ = on && reader_ != nullptr; }

  // What libpcap reads through: the bytes the block reader took to recognise the format, then the
  // rest of the input. Public only for the stdio callbacks.
  struct Feed;

 private:
  CaptureFile() = default;
  ReceiveStatus nextFromPcap(Datagram& datagram);
  // Whether the compressed content failed to decode (not a failed read of the descriptor), and the
  // error text that says so: "<path>: corrupt xz data".
  bool decodeFailed() const noexcept;
  std::string decodeError() const;
  // Keeps the sender of an ARP frame, once; the frame is no IPv4 datagram.
  void noteArp(const std::uint8_t* frame, std::size_t captured);

  int fd_ = -1;             // the descriptor read: owned_'s, or standard input's
  bool lookahead_ = false;
  FileDescriptor owned_;    // the file opened by path
  std::string path_;
  std::uint64_t total_ = 0;
  std::unique_ptr<CaptureInput> input_;     // the bytes both readers take, decoded when compressed
  std::unique_ptr<PcapFileReader> reader_;  // classic pcap
  std::unique_ptr<Feed> feed_;              // every other format, through pcap_
  pcap* pcap_ = nullptr;
  LinkType linkType_ = LinkType::kOther;
  int linkTypeNumber_ = 0;  // LINKTYPE_ of a classic pcap header, DLT_ of libpcap's handle
  std::unique_ptr<CaptureFilter> filter_;
  std::vector<Subnet> subnets_;
  std::vector<LinkBinding> bindings_;
  std::set<std::pair<Ipv4, std::uint64_t>> bound_;  // bindings_ as a set
  std::atomic<bool> closed_{false};
  std::string error_;
};

}  // namespace kelvane
