// A log scanned through a pipe that a thread of the test writes, as standard input is read.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "logscan/log_scan.h"

namespace kelvane::testing {

// Writes bytes to a pipe on a thread of its own, in writes of uneven sizes, while fd's reader scans.
inline LogInputCounts scanThroughPipe(LogScan& scan, const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const std::size_t sizes[] = {4093, 65537, 777, 300000};
    for (std::size_t done = 0, k = 0; done < bytes.size(); ++k) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, std::min(bytes.size() - done, sizes[k % 4]));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  LogInputCounts counts;
  try {
    counts = scan.addDescriptor(fds[0], "standard input");
  } catch (const LogLoadError& e) {
    ADD_FAILURE() << e.what() << ": " << e.reason();
  }
  ::close(fds[0]);
  writer.join();
  return counts;
}

}  // namespace kelvane::testing
