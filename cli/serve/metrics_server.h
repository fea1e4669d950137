// The metrics page over HTTP: GET /metrics answers with the last page set, every other path 404,
// every other method 405. Requests are bounded in size and in idle time, and in how many connections
// may be open at once, so that a client cannot make the service hold more than a fixed amount.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct MHD_Daemon;

namespace kelvane {

// Where the server listens: an IPv4 address and a port (0: one the system chooses).
struct ListenAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

// "ADDRESS:PORT", ":PORT" or "PORT" (the address then being 127.0.0.1); nullopt-like false when the
// text is none of them (the address must be dotted IPv4, the port 0 to 65535).
bool parseListenAddress(const std::string& text, ListenAddress& out);

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Starts listening, with a thread of its own. Returns "" on success, otherwise why not (errno's
  // words).
  std::string start(const ListenAddress& address);
  // The port listened on (the chosen one when 0 was asked for); 0 before start.
  std::uint16_t port() const noexcept { return port_; }
  // The page that later requests get.
  void setPage(std::string page);
  // Stops listening; open connections are closed. Done by the destructor too.
  void stop();

  // For the request handler.
  std::string page() const;

 private:
  mutable std::mutex mutex_;
  std::string page_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace kelvane
