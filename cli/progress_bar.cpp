// Drawing the progress bar.
#include "cli/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/posix_file.h"
#include "common/tunables.h"

namespace kelvane::cli {

namespace {

constexpr auto kProgressRedraw = std::chrono::milliseconds(kProgressRedrawMs);
constexpr int kDefaultColumns = 80;

int columnsOf(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// A terminal that TERM does not name, or names "dumb", may not know the erase sequence: the bar is
// then erased with blanks.
bool knowsEscapes() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace

ProgressBar::ProgressBar(int fd) : fd_(fd), enabled_(::isatty(fd) == 1), escapes_(knowsEscapes()) {}

ProgressBar::~ProgressBar() { end(); }

void ProgressBar::begin(std::string label) {
  end();
  label_ = std::move(label);
  lastPercent_ = -1;
}

void ProgressBar::update(std::uint64_t bytesDone, std::uint64_t bytesTotal) {
  if (!enabled_) return;
  if (bytesTotal != 0 ? bytesTotal < kProgressMinBytes : bytesDone < kProgressMinBytes) return;
  const auto now = std::chrono::steady_clock::now();
  const int percent = bytesTotal ? static_cast<int>(std::min<std::uint64_t>(100, bytesDone * 100 / bytesTotal)) : -1;
  const bool finished = bytesTotal != 0 && bytesDone >= bytesTotal;
  if (shown_ && !finished && now - lastDraw_ < kProgressRedraw) return;
  if (shown_ && bytesTotal != 0 && percent == lastPercent_) return;
  lastDraw_ = now;
  lastPercent_ = percent;
  draw(bytesDone, bytesTotal);
}

void ProgressBar::draw(std::uint64_t bytesDone, std::uint64_t bytesTotal) {
  const int columns = columnsOf(fd_);
  std::string line = "\r";
  std::string tail;
  int barWidth = 0;
  if (bytesTotal != 0) {
    const int percent = static_cast<int>(std::min<std::uint64_t>(100, bytesDone * 100 / bytesTotal));
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    tail = number;
    // label, a blank, "[", the bar, "]", a blank, the percentage; one column spare so the terminal
    // never wraps.
    barWidth = std::clamp(columns - 1 - static_cast<int>(label_.size()) - 4 - static_cast<int>(tail.size()), 0, 50);
    const int filled = static_cast<int>(static_cast<std::uint64_t>(barWidth) * std::min(bytesDone, bytesTotal) / bytesTotal);
    std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(barWidth - filled), '.');
    line += label_ + " [" + bar + "] " + tail;
  } else {
    line += label_ + " " + megabytes(bytesDone);
  }
  if (static_cast<int>(line.size()) > columns) line.resize(static_cast<std::size_t>(std::max(columns, 2)));
  if (escapes_) {
    line += "\x1b[K";  // erase what a longer earlier line left behind
  } else {
    const std::size_t width = line.size() - 1;  // without the CR
    if (width < drawnWidth_) line.append(drawnWidth_ - width, ' ');
    drawnWidth_ = std::max(drawnWidth_, width);
  }
  // A failed write is let go: the bar is a courtesy, never a reason to stop.
  writeAll(fd_, line);
  shown_ = true;
}

void ProgressBar::end() {
  if (!shown_) return;
  if (escapes_) {
    writeAll(fd_, "\r\x1b[K");
  } else {
    std::string blank(drawnWidth_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    writeAll(fd_, blank);
    drawnWidth_ = 0;
  }
  shown_ = false;
}

}  // namespace kelvane::cli
