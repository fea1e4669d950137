// -w, -c and -F of watch and report: a copy of the capture and a count of its datagrams, taken as the
// receive loop hands each datagram over, and the capture filter read from a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "watch/capture/capture_writer.h"

namespace kelvane::cli {

// The capture filter of -F: the file's text ('-' standard input), each '#' to the end of its line a
// comment, as tcpdump reads such a file. Raises Failure when the file cannot be read.
std::string readFilterFile(const std::string& path);

// The link type of a copy that received no frame from a live capture, whose own the tool never sees.
inline constexpr std::uint32_t kEthernetLinkType = 1;

class CaptureTee {
 public:
  // Keeps the options, which outlive it; makes no file yet.
  explicit CaptureTee(const Options& options) : options_(options), limit_(options.countLimit) {}

  // Whether received() has anything to do (-w or -c given).
  bool active() const noexcept { return options_.writeFile.has_value() || limit_.has_value(); }

  // Creates -w's file when the options name one, once the other options have been found good, so that
  // a usage error leaves no file: Failure when it cannot be made or is there without --force;
  // UsageError when it is one of the captures read. Before the capture starts.
  void open();

  // Called once, on the thread of received(), when it returns false: to wake whoever waits for the end.
  void setOnEnd(std::function<void()> onEnd) { onEnd_ = std::move(onEnd); }

  // For LoopCallbacks::received, on the loop's thread: copies the datagram's frame, counts it. False
  // at the COUNTth datagram of -c, or when the copy failed.
  bool received(const Datagram& datagram);

  // Whether the -c count was reached (read once the loop has ended).
  bool countReached() const noexcept { return reached_.load(std::memory_order_acquire); }
  std::uint64_t written() const noexcept { return seen_; }

  // Finishes the copy (a file without frames gets the header of linkType). Raises Failure naming
  // the file when a write failed.
  void finish(std::uint32_t linkType);
  // Removes the copy, for a capture that never opened.
  void discard() noexcept;

 private:
  const Options& options_;
  std::unique_ptr<CaptureWriter> writer_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t seen_ = 0;
  std::atomic<bool> reached_{false};
  std::function<void()> onEnd_;
};

}  // namespace kelvane::cli
