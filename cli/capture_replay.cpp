// The replay of a capture file on capture time.
#include "cli/capture_replay.h"

#include <exception>

namespace kelvane::cli {

namespace {

// Progress is looked at this often; checking costs a system call or two.
constexpr std::uint64_t kProgressEvery = 1 << 14;

}  // namespace

std::int64_t nextDueTime(std::int64_t startNs, std::int64_t nowNs) noexcept {
  if (nowNs < startNs) return startNs + kReviewIntervalNs;
  return startNs + ((nowNs - startNs) / kReviewIntervalNs + 1) * kReviewIntervalNs;
}

ReplayEnd replayCapture(RawIpSocket& file, WatchShared& shared, CaptureCounters& counters,
                        const std::function<void()>& review, const std::function<void()>& onTallyFull,
                        const std::function<void()>& onProgress) {
  bool started = false;
  std::int64_t startNs = 0;
  std::int64_t dueNs = 0;
  std::uint64_t seen = 0;
  std::exception_ptr raised;

  counters.reset();
  counters.setStage(CaptureStage::Capturing);
  shared.createTally();
  // The datagrams are handed over from inside libpcap's loop, which no exception may cross: one from
  // a callback is kept, the file closed (which ends the loop), and raised again afterwards.
  auto onDatagram = [&](const Datagram& datagram) {
    if (raised) return;
    try {
      if (!started) {
        started = true;
        startNs = datagram.timeNs;
        dueNs = startNs + kReviewIntervalNs;
      } else if (datagram.timeNs >= dueNs) {
        review();
        dueNs = nextDueTime(startNs, datagram.timeNs);
      }
      if (WatchDatagram(datagram, shared, counters)) onTallyFull();
      if (++seen % kProgressEvery == 0) onProgress();
    } catch (...) {
      raised = std::current_exception();
      file.close();
    }
  };
  ReceiveStatus status = ReceiveStatus::Datagram;
  while (status == ReceiveStatus::Datagram) status = file.dispatch(onDatagram);
  if (raised) std::rethrow_exception(raised);
  counters.setStage(status == ReceiveStatus::EndOfFile ? CaptureStage::Stopped : CaptureStage::Failed);
  return status == ReceiveStatus::EndOfFile ? ReplayEnd::kEndOfFile : ReplayEnd::kFailed;
}

}  // namespace kelvane::cli
