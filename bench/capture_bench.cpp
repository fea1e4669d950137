// The capture's benchmarks, driven by bench/run_capture.sh:
//   capture_bench file PATH                  read a capture file through the capture file source, the
//                                            receive loop, the classifier and the tally; print time
//                                            and counts
//   capture_bench live ADDRESS [THREADS]     capture on the interface holding ADDRESS (on THREADS
//                                            capture threads, default 1) until SIGINT, then print what
//                                            was received and what the kernel dropped
//   capture_bench send ADDRESS RATE COUNT    send COUNT UDP datagrams (TTL 100) to ADDRESS at RATE
//                                            per second; print the rate reached
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "watch/capture/capture_controller.h"
#include "watch/capture/capture_file.h"
#include "watch/receive_loop.h"
#include "watch/watch_shared.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvane::CaptureCounters;
using kelvane::CaptureFile;
using kelvane::WatchShared;

long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int readFile(const char* path) {
  WatchShared shared;
  CaptureCounters counters;
  std::string error;
  const auto start = Clock::now();
  auto file = CaptureFile::open(path, error);
  if (!file) {
    std::fprintf(stderr, "capture_bench: %s\n", error.c_str());
    return 1;
  }
  // No reviews: the figure is the receive path's alone.
  const auto end = kelvane::replayCaptureFile(*file, shared, counters, {}, {});
  const auto snapshot = shared.snapshotTally();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (end != kelvane::LoopEnd::kEndOfFile) {
    std::fprintf(stderr, "capture_bench: %s\n", file->errorText().c_str());
    return 1;
  }
  const auto counts = counters.snapshot();
  std::printf("seconds %.3f datagrams %llu too_long %llu suspects %llu repeated_sources %zu peak_rss_kb %ld\n",
              seconds, static_cast<unsigned long long>(counts.datagrams),
              static_cast<unsigned long long>(counts.tooLong), static_cast<unsigned long long>(counts.suspects),
              snapshot ? snapshot->repeated.size() : 0, peakRssKb());
  return 0;
}

class NoReview : public kelvane::ReviewSwitch {
 public:
  void switchOn() override {}
  void switchOff() override {}
};

int captureLive(const char* address, unsigned threads) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the capture thread starts, so that only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  WatchShared shared;
  NoReview review;
  kelvane::CaptureController controller(
      shared, review, {[](const std::string& reason) { std::fprintf(stderr, "capture_bench: %s\n", reason.c_str()); }, {}});
  controller.setCaptureThreads(threads);
  controller.Enable(address);
  while (controller.counts().stage == kelvane::CaptureStage::kStarting) std::this_thread::yield();
  if (controller.counts().stage != kelvane::CaptureStage::kCapturing) return 1;
  std::printf("capturing\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  controller.Disable();
  const auto counts = controller.counts();
  std::printf("datagrams %llu suspects %llu pcap_received %llu pcap_dropped %llu pcap_ifdropped %llu\n",
              static_cast<unsigned long long>(counts.datagrams), static_cast<unsigned long long>(counts.suspects),
              static_cast<unsigned long long>(counts.pcap.received),
              static_cast<unsigned long long>(counts.pcap.dropped),
              static_cast<unsigned long long>(counts.pcap.interfaceDropped));
  return 0;
}

int send(const char* address, long rate, long count) {
  // Bounded: at most ten million datagrams per run.
  if (rate <= 0 || count <= 0 || count > 10'000'000) {
    std::fprintf(stderr, "capture_bench: rate and count must be positive, count at most 10000000\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int ttl = 100;
  setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return 2;
  // Batches of up to 64 through sendmmsg, each batch leaving when its first datagram is due.
  constexpr int kBatch = 64;
  char payload[32] = {};
  iovec iov{payload, sizeof payload};
  mmsghdr messages[kBatch] = {};
  for (mmsghdr& m : messages) {
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  const int batch = rate >= 20000 ? kBatch : 1;
  const auto start = Clock::now();
  const double interval = 1.0 / static_cast<double>(rate);
  for (long i = 0; i < count;) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval * static_cast<double>(i)));
    while (Clock::now() < due) {
    }
    const int n = static_cast<int>(std::min<long>(batch, count - i));
    const int sent = sendmmsg(fd, messages, static_cast<unsigned>(n), 0);
    if (sent < 0) {
      std::perror("sendmmsg");
      return 1;
    }
    i += sent;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent %ld seconds %.3f rate %.0f\n", count, seconds, static_cast<double>(count) / seconds);
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "file") == 0) return readFile(argv[2]);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "live") == 0) {
    return captureLive(argv[2], argc == 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 1);
  }
  if (argc == 5 && std::strcmp(argv[1], "send") == 0) return send(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  std::fprintf(stderr, "usage: capture_bench file PATH | live ADDRESS | send ADDRESS RATE COUNT\n");
  return 2;
}
