// The metrics page over HTTP, served by libmicrohttpd.
#include "cli/serve/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/tunables.h"

namespace kelvane {

namespace {

MHD_Result answer(MHD_Connection* connection, unsigned status, std::string_view body, const char* type) {
  // The library copies the body here, so the caller's string may end as soon as this returns, as
  // the page in handle() does. The const_cast only fits the C signature.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  // MHD_NO makes the library close the connection without an answer.
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Gives up only this function's reference: a queued response keeps its own until it is sent. It
  // is needed when queueing failed too, or the response would leak.
  MHD_destroy_response(response);
  return queued;
}

// Every request is answered at its first call, before any body is read: GET has none to read, and
// the body of another method is not wanted (the connection is closed after the answer).
MHD_Result handle(void* server, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload*/, size_t* /*uploadSize*/, void** /*state*/) {
  constexpr const char* kText = "text/plain; charset=utf-8";
  // The method is tested before the path, so a POST to an unknown path gets 405, not 404.
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
    return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET is answered\n", kText);
  if (std::strcmp(url, "/metrics") != 0) return answer(connection, MHD_HTTP_NOT_FOUND, "not found\n", kText);
  // Runs on the daemon's thread, so it takes a copy under the lock; a setPage() meanwhile affects
  // the next request only.
  const std::string page = static_cast<const MetricsServer*>(server)->page();
  return answer(connection, MHD_HTTP_OK, page, "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

// Writes out only once every check has passed, so a false return leaves the caller's address as it
// was.
bool parseListenAddress(const std::string& text, ListenAddress& out) {
  const std::size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  // At most five digits and nothing else, so stoul below can neither throw nor overflow. 70000
  // gets through here and fails the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long number = std::stoul(port);
  if (number > 65535) return false;
  in_addr parsed{};
  if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
  out.host = host.empty() ? "127.0.0.1" : host;
  out.port = static_cast<std::uint16_t>(number);
  return true;
}

MetricsServer::MetricsServer() = default;

MetricsServer::~MetricsServer() { stop(); }

std::string MetricsServer::start(const ListenAddress& address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(address.port);
  if (::inet_pton(AF_INET, address.host.c_str(), &where.sin_addr) != 1) return std::strerror(EINVAL);
  // Cleared so that an older error is not reported as the reason if the daemon fails without
  // setting errno.
  errno = 0;
  // The handler gets this object as its first argument, so it must stay in place while the daemon
  // runs. The socket address option decides where to bind, not the port argument.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, address.port, nullptr, nullptr, &handle, this,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&where),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kServeHttpIdleSeconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kServeHttpRequestBytes),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kServeHttpConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(kServeHttpConnectionsPerAddress),
      MHD_OPTION_END);
  if (daemon_ == nullptr) return std::strerror(errno != 0 ? errno : EADDRNOTAVAIL);
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : address.port;
  return "";
}

void MetricsServer::setPage(std::string page) {
  std::lock_guard<std::mutex> hold(mutex_);
  page_ = std::move(page);
}

std::string MetricsServer::page() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return page_;
}

// Does nothing when not started or already stopped, so the destructor may call it again.
// MHD_stop_daemon waits for the daemon's thread, whose handler may be waiting in page(), so mutex_
// must not be held here.
void MetricsServer::stop() {
  if (daemon_ == nullptr) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace kelvane
