// The AWS balancers' lines token by token, and HAProxy's httplog from its client field on.
#include "logscan/token_format.h"

#include <cstring>

#include "logscan/forwarded.h"

namespace kelvane::logscan_detail {

namespace {

// The token at p: up to the next blank, or a quoted one up to its closing quote (a quote after an
// odd number of backslashes stands inside it). Sets p past the blank after it; false at the line's
// end or on a quote that does not close.
bool nextToken(const char*& p, const char* end, std::string_view& token, bool& quoted) noexcept {
  if (p >= end) return false;
  quoted = *p == '"';
  if (quoted) {
    const char* const open = p + 1;
    const char* q = open;
    for (;; ++q) {
      q = findShort(q, end, '"');
      if (q == end) return false;
      std::size_t backslashes = 0;
      while (q - backslashes > open && q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
    }
    token = std::string_view(open, static_cast<std::size_t>(q - open));
    p = q + 1;
    if (p < end && *p != ' ') return false;
    ++p;
    return true;
  }
  const char* stop = findShort(p, end, ' ');
  token = std::string_view(p, static_cast<std::size_t>(stop - p));
  p = stop + 1;
  return true;
}

bool isDigits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string_view addressBeforePort(std::string_view text) noexcept {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !isDigits(text.substr(colon + 1))) return {};
  std::string_view address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  return address;
}

std::string_view withoutPriority(std::string_view text) noexcept {
  if (text.empty() || text.front() != '<') return text;
  const std::size_t close = text.find('>');
  if (close == std::string_view::npos || close == 1 || !isDigits(text.substr(1, close - 1))) return text;
  return text.substr(close + 1);
}

bool TokenFormat::read(std::string_view line, FieldValues& values) const noexcept {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return dialect_ == Dialect::kHaproxy ? readHaproxy(line, values) : readBalancer(line, values);
}

// Application: type time elb client:port target:port times (3) status (2) bytes (2) "request"
// "user_agent" ...; classic: the same without the type. Fields added at the end over the years are
// passed over.
bool TokenFormat::readBalancer(std::string_view line, FieldValues& values) const noexcept {
  const unsigned clientAt = dialect_ == Dialect::kAlb ? 3 : 2;
  const unsigned agentAt = clientAt + 10;
  const char* p = line.data();
  const char* const end = p + line.size();
  std::string_view token;
  bool quoted = false;
  for (unsigned number = 0; number <= agentAt; ++number) {
    if (!nextToken(p, end, token, quoted)) return false;
    if (number == clientAt) {
      values.address = addressBeforePort(token);
      if (values.address.empty() || quoted) return false;
    }
    // The request and the browser are quoted, so a line of another shape is not taken for one.
    if (number == agentAt - 1 && !quoted) return false;
    if (number == agentAt) {
      if (!quoted) return false;
      values.agent = token;
    }
  }
  return true;
}

// [syslog header] client:port [accept_date] frontend backend/server times status bytes cookies
// termination_state conns queues {captured request headers} {captured response headers} "request".
// The client is the first token that is an address with a port followed by "[": the syslog header
// before it differs between syslog, journald and a plain stream.
bool TokenFormat::readHaproxy(std::string_view line, FieldValues& values) const noexcept {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  std::string_view client;
  const char* afterClient = nullptr;
  for (const char* at = begin; at < end;) {
    const char* blank = findShort(at, end, ' ');
    if (blank == end) return false;
    if (blank + 1 < end && blank[1] == '[' && blank != at) {
      const std::string_view token(at, static_cast<std::size_t>(blank - at));
      const std::string_view address = addressBeforePort(withoutPriority(token));
      if (!address.empty() && isAddressText(address)) {
        client = address;
        afterClient = blank + 1;
        break;
      }
    }
    at = blank + 1;
  }
  if (client.empty()) return false;
  // The captures stand before the quoted request; the request headers' block is the first. A quote
  // before the block or inside it ends the search.
  const char* open = afterClient;
  do {
    open = findShort(open + 1, end, '{');
  } while (open != end && open[-1] != ' ');
  if (open == end) return false;
  const char* close = findShort(open + 1, end, '}');
  if (close == end || findShort(afterClient, close, '"') != close) return false;
  std::string_view block(open + 1, static_cast<std::size_t>(close - open - 1));
  // HAProxy writes '|', '{', '}' and '"' of a header as #7C, #7B, #7D, #22, so the bars split it.
  for (unsigned index = 1;; ++index) {
    const std::size_t bar = block.find('|');
    if (index == captureIndex_) {
      values.address = client;
      values.agent = block.substr(0, bar);
      return true;
    }
    if (bar == std::string_view::npos) return false;
    block.remove_prefix(bar + 1);
  }
}

}  // namespace kelvane::logscan_detail
