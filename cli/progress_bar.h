// A progress bar on standard error while a large input is read, drawn only on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvane::cli {

class ProgressBar {
 public:
  // Draws on fd when fd is a terminal; otherwise every call does nothing.
  explicit ProgressBar(int fd = 2);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool enabled() const noexcept { return enabled_; }

  // Starts the bar of one input, named label.
  void begin(std::string label);
  // bytesDone of bytesTotal read; bytesTotal 0 when the size is not known (a pipe). The bar shows
  // only for an input of at least kProgressMinBytes, or of unknown size once that much is read, and
  // is redrawn at most every kProgressRedrawMs.
  void update(std::uint64_t bytesDone, std::uint64_t bytesTotal);
  // Clears the bar from the line, leaving the terminal as it was.
  void end();

 private:
  void draw(std::uint64_t bytesDone, std::uint64_t bytesTotal);

  int fd_;
  bool enabled_;
  bool escapes_;                // whether TERM names a terminal that knows the erase sequence
  std::size_t drawnWidth_ = 0;  // the widest line drawn, to blank out without escapes
  bool shown_ = false;
  std::string label_;
  std::chrono::steady_clock::time_point lastDraw_{};
  int lastPercent_ = -1;
};

}  // namespace kelvane::cli
