// Loopback ports for the servers a test starts, and a backend of the test's own for a proxy to pass
// requests to.
#pragma once

#include <atomic>
#include <thread>

namespace kelvane::testing {

// A port on 127.0.0.1 that nothing listens on at this moment (another test may take it before the
// server binds it: retry on a failed start); -1 when none was found.
int freeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool acceptingOnLoopback(int port);

// An HTTP server on 127.0.0.1 that answers every request with "ok" and closes the connection, so that
// a proxy in front of it opens one connection a request. port() is 0 when it could not listen.
class LoopbackBackend {
 public:
  LoopbackBackend();
  ~LoopbackBackend();
  LoopbackBackend(const LoopbackBackend&) = delete;
  LoopbackBackend& operator=(const LoopbackBackend&) = delete;

  int port() const noexcept { return port_; }

 private:
  void serve();

  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd: written to end serve()
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kelvane::testing
