// A capture filter in libpcap's filter language, compiled by libpcap: applied by the kernel to a live
// capture, and here, frame by frame, to a capture file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// One instruction of a classic BPF program, laid out as the kernel's sock_filter (and libpcap's
// bpf_insn).
struct FilterInstruction {
  std::uint16_t code;
  std::uint8_t jt;
  std::uint8_t jf;
  std::uint32_t k;
};

// The program a live capture's kernel runs on each frame of linkType: expression ("" passes every
// frame) compiled by libpcap, keeping at most snapLength bytes of each frame it passes. Empty, with
// libpcap's reason in error, when it does not compile.
std::vector<FilterInstruction> kernelFilter(const std::string& expression, LinkType linkType, int snapLength,
                                            std::string& error);

// The reason an expression does not compile (for Ethernet frames), or "" when it does: the check of
// a command line before any capture is opened.
std::string captureFilterError(const std::string& expression);

}  // namespace kelvane
