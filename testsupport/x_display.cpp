#include "testsupport/x_display.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "testsupport/wait_until.h"

namespace kelvane::testing {

namespace {

constexpr int kStartMs = 10000;  // for the server to listen and for the manager to take the screen
constexpr int kEndMs = 5000;     // for each to end on SIGTERM before it is killed
constexpr int kTries = 8;        // display numbers tried when another test takes one at the same moment

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

bool displayTaken(int number) {
  const std::string n = std::to_string(number);
  return ::access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0 || ::access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0;
}

// The process that holds the lock of a display number (the pid Xvfb writes into /tmp/.X<n>-lock), or
// -1. Two tests that start a server on the same free number at once both see its socket appear: only
// the lock tells which of them got it.
pid_t lockHolder(int number) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long pid = -1;
  if (!(lock >> pid)) return -1;
  return static_cast<pid_t>(pid);
}

// Ends a child with SIGTERM, so that a server removes its lock and socket; killed only past kEndMs.
void endGently(std::unique_ptr<ChildProcess>& child) {
  if (!child || child->pid() <= 0) return;
  child->sendSignal(SIGTERM);
  child->waitExit(kEndMs);
  child.reset();
}

// The number after key on the line of text that holds key ("  Absolute upper-left X:  286").
std::optional<int> numberAfter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(at + key.size()));
  int value = 0;
  if (!(rest >> value)) return std::nullopt;
  return value;
}

// The window id that starts the line of text holding needle, or empty.
std::string idOnLineWith(const std::string& text, const std::string& needle) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(needle) == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    return id;
  }
  return {};
}

}  // namespace

XDisplay::XDisplay(Manager manager) {
  if (!executable("/usr/bin/Xvfb")) {
    skipReason_ = "Xvfb is not installed (Debian package xvfb)";
    return;
  }
  if (!executable("/usr/bin/xwininfo") || !executable("/usr/bin/xprop")) {
    skipReason_ = "xwininfo or xprop is not installed (Debian package x11-utils)";
    return;
  }
  if (manager == Manager::kOpenbox && !executable("/usr/bin/openbox")) {
    skipReason_ = "openbox is not installed (Debian package openbox)";
    return;
  }
  if (manager == Manager::kTwm && !executable("/usr/bin/twm")) {
    skipReason_ = "twm is not installed (Debian package twm)";
    return;
  }
  int number = 64;
  for (int attempt = 0; attempt < kTries && !server_; ++attempt, ++number) {
    while (displayTaken(number)) ++number;
    const std::string name = ":" + std::to_string(number);
    // No reset when the last client leaves: without a window manager that happens between two starts
    // of the program, and a start that connects just then is dropped with the reset.
    auto server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", name, "-screen", "0",
                                 std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                                 "-dpi", "96", "-nolisten", "tcp", "-noreset"},
        ChildOptions{.outputFile = home_.file("xvfb.log")});
    // Listening under its own lock, or ended because another server took the number first.
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    bool ended = false;
    const auto ours = [&] { return lockHolder(number) == server->pid() && ::access(socket.c_str(), F_OK) == 0; };
    waitUntil(
        [&] {
          ended = server->waitExit(0).has_value();
          return ended || ours();
        },
        kStartMs);
    if (ended || !ours()) {
      endGently(server);
      continue;
    }
    server_ = std::move(server);
    name_ = name;
  }
  if (!server_) {
    skipReason_ = "Xvfb did not start: " + readFile(home_.file("xvfb.log"));
    return;
  }
  if (manager == Manager::kNone) return;
  // Each manager with its home alone, so that no user's configuration takes part (twm then reads the
  // system's), and with what shows that it has taken the screen: openbox names its check window on
  // the root; twm, which names none, puts up its icon manager.
  const bool openbox = manager == Manager::kOpenbox;
  const std::string program = openbox ? "openbox" : "twm";
  std::vector<std::string> argv{"/usr/bin/" + program};
  if (openbox) argv.push_back("--sm-disable");
  manager_ = std::make_unique<ChildProcess>(
      argv, ChildOptions{.outputFile = home_.file(program + ".log"),
                         .environment = {"DISPLAY=" + name_, "HOME=" + home_.path(),
                                         "XDG_CONFIG_HOME=" + home_.file("config")}});
  const auto ready = [this, openbox] {
    return openbox ? property("-root", "_NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos
                   : query({"/usr/bin/xwininfo", "-root", "-tree"}).find("\"TWM Icon Manager\"") != std::string::npos;
  };
  if (!waitUntil(ready, kStartMs)) {
    skipReason_ = program + " did not take the display: " + readFile(home_.file(program + ".log"));
  }
}

XDisplay::~XDisplay() {
  endGently(manager_);
  endGently(server_);
}

std::string XDisplay::query(std::vector<std::string> argv) const {
  argv.insert(argv.begin() + 1, {"-display", name_});
  return runProcess(argv, ChildOptions{}, kStartMs).out;
}

std::string XDisplay::property(const std::string& window, const std::string& name) const {
  if (window == "-root") return query({"/usr/bin/xprop", "-root", name});
  return query({"/usr/bin/xprop", "-id", window, name});
}

std::optional<TopWindow> XDisplay::viewableWindow(const std::string& instance, int timeoutMs,
                                                  const std::function<bool(const TopWindow&)>& placed) const {
  // One reading: nullopt while the client is not mapped yet.
  auto read = [&]() -> std::optional<TopWindow> {
    // xwininfo shows WM_CLASS as ("instance" "class").
    const std::string client =
        idOnLineWith(query({"/usr/bin/xwininfo", "-root", "-tree"}), "(\"" + instance + "\" ");
    // A manager maps the client only once its frame stands around it, so from then on the walk up
    // finds the frame.
    if (client.empty() ||
        query({"/usr/bin/xwininfo", "-id", client}).find("Map State: IsViewable") == std::string::npos) {
      return std::nullopt;
    }
    // Up from the client to the child of the root: the frame, when a manager put one around it.
    std::string outer = client;
    for (int depth = 0; depth < 8; ++depth) {
      const std::string tree = query({"/usr/bin/xwininfo", "-tree", "-id", outer});
      const std::size_t parent = tree.find("Parent window id: ");
      if (parent == std::string::npos) return std::nullopt;
      if (tree.find("(the root window)", parent) < tree.find('\n', parent)) break;
      std::istringstream id(tree.substr(parent + 18));
      id >> outer;
    }
    const std::string info = query({"/usr/bin/xwininfo", "-id", outer});
    const auto left = numberAfter(info, "Absolute upper-left X:");
    const auto top = numberAfter(info, "Absolute upper-left Y:");
    const auto width = numberAfter(info, "Width:");
    const auto height = numberAfter(info, "Height:");
    const auto border = numberAfter(info, "Border width:");
    if (!left || !top || !width || !height || !border) return std::nullopt;
    // xwininfo's absolute corner is the outer one, X border included (it translates the point just
    // outside the border); its size is the inside one. twm's frames have a border, openbox's none.
    return TopWindow{client, *left, *top, *width + 2 * *border, *height + 2 * *border};
  };
  const auto same = [](const std::optional<TopWindow>& a, const std::optional<TopWindow>& b) {
    return a && b && a->client == b->client && a->left == b->left && a->top == b->top && a->width == b->width &&
           a->height == b->height;
  };
  std::optional<TopWindow> last;
  waitUntil(
      [&] {
        std::optional<TopWindow> now = read();
        if (!now) {  // not up yet, or gone between two queries
          last.reset();
          return false;
        }
        const bool done = placed ? placed(*now) : same(now, last);
        last = std::move(now);
        return done;
      },
      timeoutMs);
  return last;
}

}  // namespace kelvane::testing
