// A capture filter in libpcap's filter language, compiled by libpcap: applied by the kernel to a live
// capture, and here, frame by frame, to a capture file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "watch/capture/link_layer.h"

namespace kelvane {

class CaptureFilter {
 public:
  // Compiles expression for frames of linkType. On failure returns nullptr and sets error to
  // libpcap's reason.
  static std::unique_ptr<CaptureFilter> compile(const std::string& expression, LinkType linkType, std::string& error);
  ~CaptureFilter();
  CaptureFilter(const CaptureFilter&) = delete;
  CaptureFilter& operator=(const CaptureFilter&) = delete;

  // Whether the frame passes: captured bytes of it at frame, wireLength long on the wire.
  bool passes(const std::uint8_t* frame, std::size_t captured, std::size_t wireLength) const noexcept;

 private:
  struct Program;
  explicit CaptureFilter(std::unique_ptr<Program> program);
  std::unique_ptr<Program> program_;
};

// The reason an expression does not compile (for Ethernet frames), or "" when it does: the check of
// a command line before any capture is opened.
std::string captureFilterError(const std::string& expression);

}  // namespace kelvane
