// One JSON object per line: the fields of the client address, the browser and the forwarding headers,
// found by JSON pointer. Read with simdjson's on-demand parser, which decodes only those fields.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logscan/field_format.h"

namespace kelvane::logscan_detail {

// The JSON pointers of each field; of several, the first one present in a line counts.
struct JsonFields {
  std::vector<std::string> address;
  std::vector<std::string> agent;
  std::vector<std::string> forwardedFor;
  std::vector<std::string> forwarded;
  // When set, a line whose value at eventPointer is a string other than eventValue is another event:
  // read, counted apart, no entry (Suricata's EVE log holds every kind of event in one file).
  std::string eventPointer;
  std::string eventValue;

  // The defaults: Caddy (request.remote_ip, request.headers.User-Agent), Traefik (ClientHost,
  // request_User-Agent) and nginx's escape=json with the variables' names (remote_addr,
  // http_user_agent).
  static JsonFields defaults();
  // The fields of the logs known by name: Zeek's http.log (id.orig_h, user_agent), Suricata's EVE http
  // events (src_ip, http.http_user_agent), Caddy (request.client_ip, which it fills from trusted
  // proxies, before request.remote_ip) and Traefik (ClientHost, request_User-Agent).
  static JsonFields zeek();
  static JsonFields suricata();
  static JsonFields caddy();
  static JsonFields traefik();
  // "a.b.c" or "/a/b/c", several separated by commas, to JSON pointers. Raises LogFormatError.
  static std::vector<std::string> pointers(std::string_view list);
};

// Reads the lines of one worker; holds the parser and its buffers.
class JsonReader {
 public:
  // forwarding: whether the forwarding headers are read too (the client taken from them).
  JsonReader(const JsonFields& fields, bool forwarding);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Reads line, whose bytes may be read on up to room bytes from its start (the parser reads a little
  // past a text; a line near the end of its buffer is copied first). A string value is taken as it is
  // decoded, where it stands in the line when it holds no escape; an array's first string (Caddy's
  // headers) for the address and the browser, all of its strings joined by commas for the forwarding
  // headers. Left out: a line that is no JSON object (cut short, more after the object, a broken
  // key or string, or a broken value of a field read) or has no address or no browser; the values
  // of the fields not read are passed over by their brackets, unchecked. The views stay valid until
  // the next read.
  enum class Read { kFields, kLeftOut, kOtherEvent };
  Read read(std::string_view line, std::size_t room, FieldValues& values);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::logscan_detail
