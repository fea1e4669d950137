// scan-log --follow: one log followed as tail -F follows it, each address printed the moment its
// count reaches the limit, until SIGINT, SIGTERM or SIGHUP; then the summary line.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/ending_signals.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "common/integer_text.h"
#include "common/messages.h"
#include "common/posix_file.h"
#include "common/tunables.h"
#include "logscan/log_follow.h"

namespace kelvane::cli {

namespace {

// Waits until an ending signal is pending, the follower's watch wakes, or the period has passed.
// Returns whether a signal is pending (it stays pending, for sigtimedwait to take).
bool waitForChange(int signals, const LogFollower& follower, int timeoutMs) {
  pollfd fds[2] = {{signals, POLLIN, 0}, {follower.wakeDescriptor(), POLLIN, 0}};
  const nfds_t count = follower.wakeDescriptor() >= 0 ? 2 : 1;
  if (::poll(fds, count, timeoutMs) < 0 && errno != EINTR) return false;
  return (fds[0].revents & POLLIN) != 0;
}

}  // namespace

int runFollowLog(const Options& options, const LogFormat& format) {
  // The ending signals, waited for beside the follower's watch of the file.
  EndingSignals signals;
  const int pending = signals.descriptor();

  const std::string& path = options.files.front();
  Output out;
  LogFollower::Events events;
  events.listed = [&out](std::string_view address, std::uint64_t count) {
    std::string line(address);
    line += " - ";
    line += std::to_string(count);
    out.line(line);
    out.flush();
  };
  events.firstNul = [](const std::string& name, std::uint64_t offset) {
    printMessage(msg::format(text::kFollowNulWarning, name, offset));
  };
  LogFollower follower(path, format, readIntegerText(options.limitText), events);
  try {
    if (!follower.open()) printMessage(msg::format(text::kFollowWaiting, path));
    for (;;) {
      follower.drainWakes();
      const std::uint64_t got = follower.poll(kFollowReadBytes);
      // Without a signalfd the wait is the signals' alone, on the period.
      if (got == 0 && pending >= 0 && !waitForChange(pending, follower, kFollowPollMs)) continue;
      if (signals.wait(std::chrono::milliseconds(got == 0 && pending < 0 ? kFollowPollMs : 0))) break;
    }
    follower.finish();
  } catch (const LogLoadError& error) {
    throw Failure(msg::format(text::kCannotReadLog, error.path(), error.reason()));
  } catch (const FollowCompressedError& error) {
    throw UsageError(msg::format(text::kFollowCompressed, error.path(), error.format()));
  }
  out.flush();
  printScanSummary(follower.inputs(), follower.totals());
  return kExitSuccess;
}

}  // namespace kelvane::cli
