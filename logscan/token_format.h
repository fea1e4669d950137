// Logs of fields at fixed places that no format string describes: the AWS load balancers' access logs
// (application and classic: blank-separated, quoted fields whole, "client:port") and HAProxy's httplog
// (the User-Agent captured as a request header, in the "{...|...}" block).
#pragma once

#include <string_view>

#include "logscan/field_format.h"

namespace kelvane::logscan_detail {

class TokenFormat {
 public:
  enum class Dialect : unsigned char { kAlb, kElb, kHaproxy };

  TokenFormat() = default;
  // captureIndex: HAProxy's, the place of the User-Agent among the captured request headers, from 1.
  TokenFormat(Dialect dialect, unsigned captureIndex) : dialect_(dialect), captureIndex_(captureIndex) {}

  // Reads line; false when it is not of the dialect's shape. The address is the client's without its
  // port; the browser stands as the log writes it.
  bool read(std::string_view line, FieldValues& values) const noexcept;

 private:
  bool readBalancer(std::string_view line, FieldValues& values) const noexcept;
  bool readHaproxy(std::string_view line, FieldValues& values) const noexcept;

  Dialect dialect_ = Dialect::kAlb;
  unsigned captureIndex_ = 1;
};

// The address of "address:port" ("192.0.2.1:443", "[2001:db8::1]:443", "2001:db8::1:443"): the text
// before the last colon, brackets taken off; empty when no colon stands in it.
std::string_view addressBeforePort(std::string_view text) noexcept;

// text without a syslog priority ("<134>") before it, which HAProxy's "short" and "priority" log
// formats write straight before the client, with no blank between.
std::string_view withoutPriority(std::string_view text) noexcept;

}  // namespace kelvane::logscan_detail
