// A virtual X display for one test: Xvfb on a free display number, 1024 x 768 at 96 dots per inch,
// with or without a real window manager (openbox, or twm, which announces nothing of its frames), both
// ended with the fixture. Windows are read the way a user's tools see them, with xwininfo and xprop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace kelvane::testing {

// A top-level window as X shows it: the client window and the outermost window around it (the
// manager's frame, or the client itself when nothing frames it).
struct TopWindow {
  std::string client;  // the client window's id, as xwininfo and xprop take it
  int left = 0, top = 0;  // the outer corner, in root coordinates
  int width = 0, height = 0;  // the outer size
};

class XDisplay {
 public:
  enum class Manager { kNone, kOpenbox, kTwm };
  static constexpr int kScreenWidth = 1024;
  static constexpr int kScreenHeight = 768;

  explicit XDisplay(Manager manager);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Empty once the display (and its manager) runs; otherwise why not, for GTEST_SKIP.
  const std::string& skipReason() const noexcept { return skipReason_; }
  // ":N", for DISPLAY.
  const std::string& name() const noexcept { return name_; }

  // The viewable top-level window whose WM_CLASS instance is instance, once it and its frame are
  // mapped and placed holds of it; by default once two readings in a row agree, the window having
  // settled where the manager put it. When placed does not hold within timeoutMs, the last reading,
  // for the test to show where the window stood; nullopt when no such window showed at all.
  std::optional<TopWindow> viewableWindow(const std::string& instance, int timeoutMs,
                                          const std::function<bool(const TopWindow&)>& placed = {}) const;

  // What xprop prints for one property of a window ("-root" for the root window).
  std::string property(const std::string& window, const std::string& name) const;

 private:
  // Runs an X client of the display (xwininfo, xprop) and returns its standard output.
  std::string query(std::vector<std::string> argv) const;

  std::string skipReason_;
  std::string name_;
  TempDir home_;  // the manager's home, so that no user's configuration takes part
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> manager_;  // ended before the server
};

}  // namespace kelvane::testing
