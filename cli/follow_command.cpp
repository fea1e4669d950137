// scan-log --follow: one log followed as tail -F follows it, each address printed the moment its
// count reaches the limit, until SIGINT, SIGTERM or SIGHUP; then the summary line.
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
#include "logscan/log_follow.h"

namespace kelvane::cli {

namespace {

// How long the loop sleeps at the file's end before it looks again; the latency of a new line.
constexpr long kFollowPollNs = 50'000'000;
// At most this much is read between two looks at the signals.
constexpr std::uint64_t kFollowReadBytes = 16 * 1024 * 1024;

}  // namespace

int runFollowLog(const Options& options, const LogFormat& format) {
  EndingSignals signals;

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
      const std::uint64_t got = follower.poll(kFollowReadBytes);
      if (signals.wait(std::chrono::nanoseconds(got == 0 ? kFollowPollNs : 0))) break;
    }
    follower.finish();
  } catch (const LogLoadError& error) {
    throw Failure(msg::format(text::kCannotReadLog, error.path(), error.reason()));
  }
  out.flush();
  printScanSummary(follower.inputs(), follower.totals());
  return kExitSuccess;
}

}  // namespace kelvane::cli
