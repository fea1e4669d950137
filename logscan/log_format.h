// How the lines of a log are read: the default rule (address before the first blank, browser after the
// last quote), a server's own format string (Apache LogFormat, nginx log_format), or one JSON object
// per line; and which address counts as the client's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvane {

namespace logscan_detail {
struct CompiledFormat;
}

// A format that cannot be read: an unknown directive, a format with no address or no browser field,
// a trusted-proxy list that is no list of networks. what() is the user's text.
class LogFormatError : public Error {
 public:
  using Error::Error;
};

struct LogFormatOptions {
  // "combined" (or empty): the default rule; "vhost_combined", "common" and "json" by name; the logs
  // known by name (w3c, cloudfront, alb, elb, zeek, suricata, haproxy, caddy, traefik); "auto", each
  // input's format told from its first lines; otherwise an Apache LogFormat string (with % directives)
  // or an nginx log_format string (with $variables), either as it stands in the server's configuration
  // or as plain text.
  std::string format;
  // json: the fields of the client address and the browser, as dotted paths (request.remote_ip) or
  // JSON pointers (/request/remote_ip), several separated by commas, the first present one counting.
  // Empty: the defaults, which read Caddy's, Traefik's and nginx escape=json access logs.
  std::string addressField;
  std::string agentField;
  // Take the client from X-Forwarded-For or Forwarded (the format must hold one of them): of the chain
  // of the header's addresses followed by the connection's address, the rightmost one that is not in
  // trustedProxies (CIDR[,CIDR...]).
  bool forwardedClient = false;
  std::string trustedProxies;
  // haproxy: the place of the User-Agent among the request headers captured ("capture request
  // header"), from 1; 0 when not given.
  unsigned captureIndex = 0;
};

// The names --log-format knows, in the order the help lists them.
inline constexpr std::string_view kLogFormatNames[] = {"combined", "vhost_combined", "json",     "w3c",
                                                      "cloudfront", "alb",           "elb",      "zeek",
                                                      "suricata", "haproxy",         "caddy",    "traefik",
                                                      "auto"};

// A compiled way of reading a log's lines; cheap to copy.
class LogFormat {
 public:
  // The default rule.
  LogFormat();
  // Raises LogFormatError.
  explicit LogFormat(const LogFormatOptions& options);

  // Whether this is the default rule, under which every line gives an entry.
  bool isCombined() const noexcept;
  // Whether each input's format is told from its first lines ("auto").
  bool isAuto() const noexcept;
  // The format an input whose first bytes are sample is read by: for "auto" the format told from
  // them (see guessLogFormat), with the options given; otherwise this format. Raises LogFormatError
  // when the told format cannot take those options.
  LogFormat forInput(std::string_view sample) const;
  // The name it was given ("combined" for the default rule), or "" for a format string.
  const std::string& name() const noexcept;

  const logscan_detail::CompiledFormat& compiled() const noexcept { return *compiled_; }

 private:
  std::shared_ptr<const logscan_detail::CompiledFormat> compiled_;
  LogFormatOptions options_;
};

}  // namespace kelvane
