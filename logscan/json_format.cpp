// JSON lines through simdjson's DOM parser: one parse per line, then a pointer per field.
#include "logscan/json_format.h"

#include <simdjson.h>

#include <cstring>

#include "logscan/byte_buffer.h"
#include "logscan/log_format.h"

namespace kelvane::logscan_detail {

JsonFields JsonFields::defaults() {
  JsonFields f;
  f.address = {"/request/remote_ip", "/ClientHost", "/remote_addr", "/remote_ip", "/client_ip", "/clientip", "/ip"};
  f.agent = {"/request/headers/User-Agent", "/request_User-Agent", "/http_user_agent", "/user_agent",
             "/useragent", "/agent", "/ua"};
  f.forwardedFor = {"/request/headers/X-Forwarded-For", "/request_X-Forwarded-For", "/http_x_forwarded_for"};
  f.forwarded = {"/request/headers/Forwarded", "/request_Forwarded", "/http_forwarded"};
  return f;
}

JsonFields JsonFields::zeek() {
  JsonFields f;
  f.address = {"/id.orig_h"};
  f.agent = {"/user_agent"};
  return f;
}

JsonFields JsonFields::suricata() {
  JsonFields f;
  f.address = {"/src_ip"};
  f.agent = {"/http/http_user_agent"};
  f.eventPointer = "/event_type";
  f.eventValue = "http";
  return f;
}

JsonFields JsonFields::caddy() {
  JsonFields f;
  f.address = {"/request/client_ip", "/request/remote_ip"};
  f.agent = {"/request/headers/User-Agent"};
  f.forwardedFor = {"/request/headers/X-Forwarded-For"};
  f.forwarded = {"/request/headers/Forwarded"};
  return f;
}

JsonFields JsonFields::traefik() {
  JsonFields f;
  f.address = {"/ClientHost"};
  f.agent = {"/request_User-Agent"};
  f.forwardedFor = {"/request_X-Forwarded-For"};
  f.forwarded = {"/request_Forwarded"};
  return f;
}

std::vector<std::string> JsonFields::pointers(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view path = list.substr(0, comma);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
    if (path.empty()) throw LogFormatError("an empty JSON field name");
    if (path.front() == '/') {
      out.emplace_back(path);
    } else {
      // Dotted: each part a key, with "~" and "/" escaped as a JSON pointer has them.
      std::string pointer = "/";
      for (char c : path) {
        if (c == '.') pointer += '/';
        else if (c == '~') pointer += "~0";
        else if (c == '/') pointer += "~1";
        else pointer += c;
      }
      out.push_back(std::move(pointer));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

struct JsonReader::Impl {
  const JsonFields& fields;
  simdjson::dom::parser parser;
  ByteBuffer padded;
  std::string joined[2];

  explicit Impl(const JsonFields& f) : fields(f) {}

  // The first of pointers present in doc as a usable value; empty view and false when none is.
  bool find(simdjson::dom::element doc, const std::vector<std::string>& pointers, bool join,
            std::string& joinBuffer, std::string_view& value) {
    for (const std::string& pointer : pointers) {
      simdjson::dom::element found;
      if (doc.at_pointer(pointer).get(found) != simdjson::SUCCESS) continue;
      if (found.get_string().get(value) == simdjson::SUCCESS) return true;
      simdjson::dom::array items;
      if (found.get_array().get(items) != simdjson::SUCCESS) continue;
      joinBuffer.clear();
      bool any = false;
      for (simdjson::dom::element item : items) {
        std::string_view text;
        if (item.get_string().get(text) != simdjson::SUCCESS) continue;
        if (!join) {
          value = text;
          return true;
        }
        if (any) joinBuffer += ", ";
        joinBuffer += text;
        any = true;
      }
      if (any) {
        value = joinBuffer;
        return true;
      }
    }
    value = {};
    return false;
  }
};

JsonReader::JsonReader(const JsonFields& fields) : impl_(std::make_unique<Impl>(fields)) {}
JsonReader::~JsonReader() = default;

JsonReader::Read JsonReader::read(std::string_view line, std::size_t room, FieldValues& values) {
  const char* bytes = line.data();
  if (room < line.size() + simdjson::SIMDJSON_PADDING) {
    impl_->padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
    if (!line.empty()) std::memcpy(impl_->padded.data(), line.data(), line.size());
    std::memset(impl_->padded.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);
    bytes = impl_->padded.data();
  }
  simdjson::dom::element doc;
  if (impl_->parser.parse(bytes, line.size(), false).get(doc) != simdjson::SUCCESS || !doc.is_object())
    return Read::kLeftOut;
  if (!impl_->fields.eventPointer.empty()) {
    std::string_view event;
    if (doc.at_pointer(impl_->fields.eventPointer).get_string().get(event) == simdjson::SUCCESS &&
        event != impl_->fields.eventValue)
      return Read::kOtherEvent;
  }
  if (!impl_->find(doc, impl_->fields.address, false, impl_->joined[0], values.address)) return Read::kLeftOut;
  if (!impl_->find(doc, impl_->fields.agent, false, impl_->joined[0], values.agent)) return Read::kLeftOut;
  impl_->find(doc, impl_->fields.forwardedFor, true, impl_->joined[0], values.forwardedFor);
  impl_->find(doc, impl_->fields.forwarded, true, impl_->joined[1], values.forwarded);
  return Read::kFields;
}

}  // namespace kelvane::logscan_detail
