// Where the window's frame lands, run after run: the whole program in a process of its own, started
// from one settings directory and ended by SIGTERM, offscreen and on a virtual X display without a
// window manager, with one that tells its frame in advance (openbox) and with one that does not (twm,
// where the window is put right once the frame is drawn). The frame is read from outside with the X
// tools, the position saved from "config.ini".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"
#include "testsupport/x_display.h"

extern char** environ;

namespace {

using kelvane::testing::ChildOptions;
using kelvane::testing::ChildProcess;
using kelvane::testing::readFile;
using kelvane::testing::TempDir;
using kelvane::testing::TopWindow;
using kelvane::testing::waitUntil;
using kelvane::testing::XDisplay;

namespace fs = std::filesystem;

constexpr int kDeadlineMs = 30000;  // generous: a sanitizer build on two cores starts slowly

enum class Place { kOffscreen, kBareX, kOpenbox, kTwm };

const char* placeName(Place place) {
  switch (place) {
    case Place::kOffscreen: return "Offscreen";
    case Place::kBareX: return "XvfbWithoutWindowManager";
    case Place::kOpenbox: return "XvfbWithOpenbox";
    case Place::kTwm: return "XvfbWithTwm";
  }
  return "";
}

// The offscreen platform's screen of the X displays' size, with a frame of 2 pixels on each side.
const char* const kOffscreenScreen = R"({
  "windowFrameMargins": true,
  "screens": [{"name": "Screen1", "x": 0, "y": 0, "width": 1024, "height": 768,
               "logicalDpiX": 96, "logicalDpiY": 96, "dpr": 1}]
})";

struct Frame {
  int left, top;
  bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& f) { return out << f.left << "," << f.top; }

Frame frameOf(const TopWindow& window) { return {window.left, window.top}; }

// The saved position, from "[Pos]" "Left=" and "Top=".
std::optional<Frame> savedFrame(const std::string& config) {
  const std::size_t left = config.find("Left=");
  const std::size_t top = config.find("Top=");
  if (left == std::string::npos || top == std::string::npos) return std::nullopt;
  return Frame{std::stoi(config.substr(left + 5)), std::stoi(config.substr(top + 4))};
}

// The program copied into a settings directory of its own, on one of the places to show it.
class Program {
 public:
  explicit Program(Place place) : place_(place) {
    if (place != Place::kOffscreen) {
      display_.emplace(place == Place::kOpenbox ? XDisplay::Manager::kOpenbox
                       : place == Place::kTwm   ? XDisplay::Manager::kTwm
                                                : XDisplay::Manager::kNone);
    }
    executable_ = settings_.file("kelvane");
    fs::copy_file(KELVANE_PROGRAM, executable_);
    ::chmod(executable_.c_str(), 0755);
  }

  // Empty when the place can be used.
  std::string skipReason() const { return display_ ? display_->skipReason() : std::string(); }
  const TempDir& settings() const { return settings_; }
  const XDisplay& display() const { return *display_; }

  struct Run {
    std::optional<TopWindow> window;  // as X shows it; none offscreen
    std::optional<Frame> saved;
  };

  // One start and one end by SIGTERM. On a display the window is read once its frame stands where
  // wanted(window as read) says, within the deadline (by default once it stands still), and whileUp
  // runs while it is up. A manager that draws the frame unannounced sees the window moved once, after
  // it is first mapped: the end waits for that rather than for any fixed time.
  Run startAndEnd(const std::function<Frame(const TopWindow&)>& wanted = {},
                  const std::function<void(const TopWindow&)>& whileUp = {}) {
    Run run;
    std::vector<std::string> environment{"HOME=" + elsewhere_.path(), "XDG_RUNTIME_DIR=" + elsewhere_.path()};
    if (display_) {
      // No session bus: on a display libdbus would otherwise try to launch one, and what it keeps of
      // that failed try shows as a leak in the sanitizer build.
      environment.insert(environment.end(), {"DISPLAY=" + display_->name(), "QT_QPA_PLATFORM=xcb",
                                             "DBUS_SESSION_BUS_ADDRESS=disabled:"});
    } else {
      environment.push_back("QT_QPA_PLATFORM=offscreen:configfile=" + elsewhere_.write("screen.json", kOffscreenScreen));
    }
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      for (const char* kept : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "PATH="}) {
        if (entry.rfind(kept, 0) == 0) environment.push_back(entry);
      }
    }
    ChildProcess process({executable_},
                         ChildOptions{.outputFile = elsewhere_.file("output.log"),
                                      .environment = std::move(environment),
                                      .inheritEnvironment = false,
                                      .workingDirectory = elsewhere_.path()});
    EXPECT_TRUE(waitUntil([&] { return kelvane::testing::catchesSignal(process.pid(), SIGTERM); }, kDeadlineMs)) << output();
    if (display_) {
      std::function<bool(const TopWindow&)> placed;
      if (wanted) placed = [&](const TopWindow& window) { return frameOf(window) == wanted(window); };
      run.window = display_->viewableWindow("kelvane", kDeadlineMs, placed);
      EXPECT_TRUE(run.window) << "the window never showed\n" << output();
      if (run.window && whileUp) whileUp(*run.window);
    }
    process.sendSignal(SIGTERM);
    const auto ended = process.waitExit(kDeadlineMs);
    EXPECT_TRUE(ended && ended->exitCode == 0) << output();
    run.saved = savedFrame(readFile(settings_.file("config.ini")));
    return run;
  }

  std::string output() const {
    std::ifstream in(elsewhere_.file("output.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  Place place_;
  std::optional<XDisplay> display_;
  TempDir settings_;
  TempDir elsewhere_;  // working directory, home and output of the process
  std::string executable_;
};

class FramePlace : public ::testing::TestWithParam<Place> {};

TEST_P(FramePlace, FirstStartCentresTheOuterSizeAndLaterStartsKeepThePixel) {
  Program program(GetParam());
  if (!program.skipReason().empty()) GTEST_SKIP() << program.skipReason();
  // Half the screen minus half the outer size, each half truncated on its own.
  const auto centred = [](const TopWindow& window) {
    return Frame{XDisplay::kScreenWidth / 2 - window.width / 2, XDisplay::kScreenHeight / 2 - window.height / 2};
  };
  std::optional<Frame> first;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const Program::Run run =
        program.startAndEnd([&](const TopWindow& window) { return first ? *first : centred(window); });
    ASSERT_TRUE(run.saved) << readFile(program.settings().file("config.ini"));
    if (start == 1) {
      // Offscreen the outer size is 451 x 320 and the frame of 2 pixels: 455 x 324.
      const Frame wanted = run.window ? centred(*run.window) : Frame{285, 222};
      EXPECT_EQ(*run.saved, wanted);
      first = run.saved;
    }
    if (run.window) {
      EXPECT_EQ(frameOf(*run.window), *first);
    }
    EXPECT_EQ(*run.saved, *first);
  }
}

TEST_P(FramePlace, StoredPositionIsAppliedAsStored) {
  for (const Frame stored : {Frame{-5, -7}, Frame{-300, -200}, Frame{600, 500}}) {
    SCOPED_TRACE(::testing::PrintToString(stored));
    // Qt's offscreen platform itself shifts a window at a negative place by its made-up frame once
    // events run; the X displays hold the negative places.
    if (GetParam() == Place::kOffscreen && (stored.left < 0 || stored.top < 0)) continue;
    Program program(GetParam());
    if (!program.skipReason().empty()) GTEST_SKIP() << program.skipReason();
    program.settings().write("config.ini", "[Pos]\nLeft=" + std::to_string(stored.left) +
                                               "\nTop=" + std::to_string(stored.top) + "\n");
    const Program::Run run = program.startAndEnd([&](const TopWindow&) { return stored; });
    if (run.window) {
      EXPECT_EQ(frameOf(*run.window), stored);
    }
    EXPECT_EQ(run.saved, stored);
  }
}

TEST(FramePlaceWithOpenbox, TheManagerOffersMinimizeButNeitherMaximizeNorResize) {
  Program program(Place::kOpenbox);
  if (!program.skipReason().empty()) GTEST_SKIP() << program.skipReason();
  std::string actions;
  program.startAndEnd({}, [&](const TopWindow& window) {
    actions = program.display().property(window.client, "_NET_WM_ALLOWED_ACTIONS");
  });
  EXPECT_NE(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;
  EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
  for (const char* refused : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"}) {
    EXPECT_EQ(actions.find(refused), std::string::npos) << refused << " in " << actions;
  }
}

INSTANTIATE_TEST_SUITE_P(Each, FramePlace,
                         ::testing::Values(Place::kOffscreen, Place::kBareX, Place::kOpenbox, Place::kTwm),
                         [](const ::testing::TestParamInfo<Place>& info) { return placeName(info.param); });

}  // namespace
