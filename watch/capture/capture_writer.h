// A copy of a capture as a classic pcap file, written with libpcap's dumper: the frames of the
// datagrams the watch received, with their times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "watch/capture_source.h"

namespace kelvane {

class CaptureWriter {
 public:
  // Creates the file at path for writing: never over an existing file unless overwrite, and then
  // truncated. Returns null with error set to the system's reason when the file cannot be made
  // (EEXIST for one that is there).
  static std::unique_ptr<CaptureWriter> create(const std::string& path, bool overwrite, int& error);
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // Appends the datagram's frame with its time (to the microsecond). The file's header is written
  // with the first frame, of its link type; a classic pcap file holds one link type, so a frame of
  // another is not written and fails the copy. False once the copy has failed; errorText() says why.
  bool write(const Datagram& datagram);

  // Writes the header when no frame came (of linkType, as capture files number it), flushes and
  // closes. False when a write failed, now or before.
  bool finish(std::uint32_t linkType);

  // Closes and removes the file, for a run that captured nothing because its capture never opened.
  void discard() noexcept;

  const std::string& errorText() const noexcept { return error_; }

 private:
  explicit CaptureWriter(std::string path) : path_(std::move(path)) {}
  bool begin(std::uint32_t linkType);
  void fail(std::string reason);

  std::string path_;
  int fd_ = -1;               // until the dumper owns the file
  void* dead_ = nullptr;      // pcap_t of pcap_open_dead
  void* dumper_ = nullptr;    // pcap_dumper_t
  std::uint32_t linkType_ = 0;
  std::string error_;
};

}  // namespace kelvane
