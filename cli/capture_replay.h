// Reading a capture file through the traffic watch, with its reviews falling every 5 seconds of
// capture time.
#pragma once

#include <cstdint>
#include <functional>

#include "watch/capture_controller.h"
#include "watch/raw_socket.h"
#include "watch/watch_shared.h"

namespace kelvane::cli {

// The review interval of the traffic watch, in capture time.
inline constexpr std::int64_t kReviewIntervalNs = 5'000'000'000;

// How a replay ended.
enum class ReplayEnd { kEndOfFile, kFailed };

// Hands every IPv4 datagram of file to WatchDatagram, in file order, with shared's tally created
// beforehand. Reviews fall due every kReviewIntervalNs counted from the first datagram's timestamp: a
// review that has fallen due runs (review()) just before the first datagram whose time is at or past
// it; due times that pass without a datagram are not made up. No review runs after the last datagram:
// the caller runs the last one. onTallyFull() runs once, when the full tally refuses its first address.
// onProgress() runs between datagrams, every so often. An exception from a callback stops the replay
// and is raised again.
ReplayEnd replayCapture(RawIpSocket& file, WatchShared& shared, CaptureCounters& counters,
                        const std::function<void()>& review, const std::function<void()>& onTallyFull,
                        const std::function<void()>& onProgress);

// When the next review falls due after one that ran before a datagram of time nowNs: the first due
// time of the grid start + k * interval that lies past nowNs.
std::int64_t nextDueTime(std::int64_t startNs, std::int64_t nowNs) noexcept;

}  // namespace kelvane::cli
