// JSON lines through simdjson's on-demand parser: the line's structure indexed once, then one pass
// over its object that reads only the values of the fields asked for and passes over the others.
#include "logscan/json_format.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "logscan/byte_buffer.h"
#include "logscan/log_format.h"

namespace kelvane::logscan_detail {

// Finds the address, the browser and the forwarding headers of a JSON log line. The pointer lists
// built here are tried in order for each field; JsonReader parses a line once and looks every list
// up in the same document. The parser, the padded copy and the join buffers live in Impl and are
// reused from line to line, so a read ends the views given by the one before. Impl refers to the
// JsonFields without copying them, so they must outlive the reader.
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

// The loop runs at least once, so an empty list raises the error for an empty name, as does a
// trailing comma.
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
      // request.headers.User-Agent becomes /request/headers/User-Agent, and a/b.c becomes /a~1b/c.
      // A key that itself holds a dot can be named only in the form that begins with a slash.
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

namespace {

namespace ondemand = simdjson::ondemand;
using simdjson::SUCCESS;

// The text of a key that starts at raw (after its opening quote) when it holds no escape: up to its
// closing quote. false at a backslash, for the parser to undo the escapes. Keys are short: 16 bytes
// a compare (the line's padding makes room for the read past its end).
bool plainKey(const char* raw, std::string_view& text) noexcept {
  for (const char* p = raw;; p += 16) {
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned stops = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')))));
    if (stops == 0) continue;
    const char* stop = p + __builtin_ctz(stops);
#else
    const char* stop = p;
    while (stop < p + 16 && *stop != '"' && *stop != '\\') ++stop;
    if (stop == p + 16) continue;
#endif
    // The line's structure was indexed: the key's closing quote is there.
    if (*stop == '\\') return false;
    text = std::string_view(raw, static_cast<std::size_t>(stop - raw));
    return true;
  }
}

}  // namespace

// The pointers asked for as a tree of their components, walked beside the document: an object's
// keys are compared with the children's, an array's places with the children's indices, and a value
// where a pointer ends is offered to its fields.
struct JsonReader::Impl {
  enum Field : unsigned char { kEvent, kAddress, kAgent, kForwardedFor, kForwarded, kFieldCount };
  struct Target {
    Field field;
    unsigned rank;  // the pointer's place in its field's list: the lowest present counts
  };
  struct Node {
    std::string key;          // the component, its ~0 and ~1 undone
    std::int64_t index = -1;  // the component as an array's index, -1 when it is none
    std::vector<std::uint32_t> children;  // in nodes, while the tree is built
    std::vector<Node*> below;             // the same, once it is built
    std::vector<Target> targets;
    std::uint64_t seen = 0;  // the read that reached it: of repeated keys, the first counts
  };
  struct Found {
    bool present = false;
    unsigned rank = 0;
    std::string_view value;
  };

  const JsonFields& fields;
  ondemand::parser parser;
  ByteBuffer padded;
  std::vector<Node> nodes{1};  // nodes[0]: the document
  std::uint64_t reads = 0;
  Found found[kFieldCount];
  std::string joined[2];  // the forwarding headers' arrays, their strings joined by commas

  Impl(const JsonFields& f, bool forwarding) : fields(f) {
    for (unsigned rank = 0; rank < f.address.size(); ++rank) add(f.address[rank], kAddress, rank);
    for (unsigned rank = 0; rank < f.agent.size(); ++rank) add(f.agent[rank], kAgent, rank);
    if (forwarding) {
      for (unsigned rank = 0; rank < f.forwardedFor.size(); ++rank) add(f.forwardedFor[rank], kForwardedFor, rank);
      for (unsigned rank = 0; rank < f.forwarded.size(); ++rank) add(f.forwarded[rank], kForwarded, rank);
    }
    if (!f.eventPointer.empty()) add(f.eventPointer, kEvent, 0);
    for (Node& node : nodes)
      for (const std::uint32_t child : node.children) node.below.push_back(&nodes[child]);
  }

  // Adds pointer ("/a/b~1c") to the tree. A pointer that can point at nothing (no "/" first, a "~"
  // other than ~0 and ~1) is left out, as it would find nothing.
  void add(std::string_view pointer, Field field, unsigned rank) {
    if (pointer.empty() || pointer.front() != '/') return;
    std::vector<std::pair<std::string, std::int64_t>> parts;
    while (!pointer.empty()) {
      pointer.remove_prefix(1);
      const std::string_view part = pointer.substr(0, pointer.find('/'));
      pointer.remove_prefix(part.size());
      std::string key;
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '~') {
          key += part[i];
        } else if (i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
          key += part[++i] == '0' ? '~' : '/';
        } else {
          return;
        }
      }
      // An index is digits, without a leading 0 but for 0 itself.
      std::int64_t index = part.empty() || part.size() > 18 || (part.size() > 1 && part[0] == '0') ? -1 : 0;
      for (std::size_t i = 0; index >= 0 && i < part.size(); ++i)
        index = part[i] >= '0' && part[i] <= '9' ? index * 10 + (part[i] - '0') : -1;
      parts.emplace_back(std::move(key), index);
    }
    std::uint32_t at = 0;
    for (auto& [key, index] : parts) {
      std::uint32_t next = 0;
      for (const std::uint32_t child : nodes[at].children)
        if (nodes[child].key == key) next = child;
      if (next == 0) {
        next = static_cast<std::uint32_t>(nodes.size());
        nodes.emplace_back();
        nodes.back().key = std::move(key);
        nodes.back().index = index;
        nodes[at].children.push_back(next);
      }
      at = next;
    }
    nodes[at].targets.push_back(Target{field, rank});
  }

  // A value as the iterators give it, used where it stands (a copy of the value costs a stall).
  using Value = simdjson::simdjson_result<ondemand::value>;

  // The text of a string value: where it stands in the line when it holds no escape, else as the
  // parser decodes it. false on a JSON error.
  static bool text(Value& value, std::string_view& out) {
    // The token runs from the opening quote to the next token, blanks included.
    std::string_view token;
    if (value.raw_json_token().get(token) != SUCCESS) return false;
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token.size() >= 2 && std::memchr(token.data(), '\\', token.size()) == nullptr) {
      out = token.substr(1, token.size() - 2);
      return true;
    }
    return value.get_string().get(out) == SUCCESS;
  }

  // A string where node's pointers end.
  void offer(const Node& node, std::string_view value) {
    for (const Target& t : node.targets) {
      Found& f = found[t.field];
      if (f.present && f.rank <= t.rank) continue;
      f = Found{true, t.rank, value};
    }
  }

  // The strings of an array where node's pointers end: the first for the address and the browser,
  // all of them joined by commas for the forwarding headers, none for the event's name.
  void offerJoined(const Node& node, std::string_view item, bool first, unsigned* joinedRank) {
    for (const Target& t : node.targets) {
      if (t.field == kEvent) continue;
      Found& f = found[t.field];
      if (t.field == kForwardedFor || t.field == kForwarded) {
        std::string& buffer = joined[t.field == kForwarded ? 1 : 0];
        unsigned& rank = joinedRank[t.field == kForwarded ? 1 : 0];
        if (first) {
          if (f.present && f.rank <= t.rank) continue;
          buffer.assign(item);
          rank = t.rank;
        } else if (rank == t.rank && f.rank == t.rank) {
          buffer += ", ";
          buffer += item;
        } else {
          continue;
        }
        f = Found{true, t.rank, buffer};
      } else if (first && !(f.present && f.rank <= t.rank)) {
        f = Found{true, t.rank, item};
      }
    }
  }

  // Reads value, which stands where node does in the tree: a string offered to node's fields, an
  // object or an array walked on to node's children; anything else passed over. false on a JSON
  // error met on the way.
  bool visit(const Node& node, Value& value) {
    ondemand::json_type type;
    if (value.type().get(type) != SUCCESS) return false;
    switch (type) {
      case ondemand::json_type::string: {
        if (node.targets.empty()) return true;
        std::string_view s;
        if (!text(value, s)) return false;
        offer(node, s);
        return true;
      }
      case ondemand::json_type::object: {
        if (node.below.empty()) return true;
        ondemand::object object;
        return value.get_object().get(object) == SUCCESS && visitObject(node, object);
      }
      case ondemand::json_type::array: {
        if (node.below.empty() && node.targets.empty()) return true;
        ondemand::array array;
        if (value.get_array().get(array) != SUCCESS) return false;
        return visitArray(node, array);
      }
      default:
        return true;
    }
  }

  // An array at node: its strings to node's fields, its places to the children's indices.
  bool visitArray(const Node& node, ondemand::array& array) {
    std::int64_t index = 0;
    bool first = true;
    unsigned joinedRank[2] = {~0u, ~0u};
    for (Value item : array) {
      if (item.error() != SUCCESS) return false;
      const Node* child = nullptr;
      for (const Node* c : node.below)
        if (c->index == index) child = c;
      ++index;
      ondemand::json_type type;
      if (item.type().get(type) != SUCCESS) return false;
      if (type == ondemand::json_type::string) {
        if (node.targets.empty() && (child == nullptr || child->targets.empty())) continue;
        std::string_view s;
        if (!text(item, s)) return false;
        if (!node.targets.empty()) offerJoined(node, s, first, joinedRank);
        first = false;
        if (child != nullptr) offer(*child, s);
      } else if (child != nullptr && !visit(*child, item)) {
        return false;
      }
    }
    return true;
  }

  // An object at node, walked to its end: each key compared with the children's, a value visited
  // for the first key that names a child, the others passed over.
  bool visitObject(const Node& node, ondemand::object& object) {
    for (auto field : object) {
      ondemand::raw_json_string raw;
      if (field.key().get(raw) != SUCCESS) return false;
      std::string_view key;
      if (!plainKey(raw.raw(), key) && field.unescaped_key().get(key) != SUCCESS) return false;
      for (Node* child : node.below) {
        if (child->key.size() != key.size() || child->seen == reads ||
            std::memcmp(child->key.data(), key.data(), key.size()) != 0)
          continue;
        child->seen = reads;
        auto value = field.value();
        if (!visit(*child, value)) return false;
        break;
      }
    }
    return true;
  }

  // Reads the document at bytes: its object walked to its end, so that a line cut short or with
  // more after its object is told, whichever fields it holds. false when it is no JSON object.
  bool read(const char* bytes, std::size_t size, std::size_t capacity) {
    ++reads;
    for (Found& f : found) f.present = false;
    ondemand::document doc;
    if (parser.iterate(bytes, size, capacity).get(doc) != SUCCESS) return false;
    ondemand::object object;
    if (doc.get_object().get(object) != SUCCESS || !visitObject(nodes[0], object)) return false;
    const char* after = nullptr;
    return doc.current_location().get(after) == simdjson::OUT_OF_BOUNDS;
  }
};

JsonReader::JsonReader(const JsonFields& fields, bool forwarding) : impl_(std::make_unique<Impl>(fields, forwarding)) {}
JsonReader::~JsonReader() = default;

JsonReader::Read JsonReader::read(std::string_view line, std::size_t room, FieldValues& values) {
  const char* bytes = line.data();
  if (room < line.size() + simdjson::SIMDJSON_PADDING) {
    impl_->padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
    if (!line.empty()) std::memcpy(impl_->padded.data(), line.data(), line.size());
    std::memset(impl_->padded.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);
    bytes = impl_->padded.data();
    room = impl_->padded.size();
  }
  if (!impl_->read(bytes, line.size(), room)) return Read::kLeftOut;
  const Impl::Found* found = impl_->found;
  if (found[Impl::kEvent].present && found[Impl::kEvent].value != impl_->fields.eventValue) return Read::kOtherEvent;
  if (!found[Impl::kAddress].present || !found[Impl::kAgent].present) return Read::kLeftOut;
  values.address = found[Impl::kAddress].value;
  values.agent = found[Impl::kAgent].value;
  values.forwardedFor = found[Impl::kForwardedFor].present ? found[Impl::kForwardedFor].value : std::string_view();
  values.forwarded = found[Impl::kForwarded].present ? found[Impl::kForwarded].value : std::string_view();
  return Read::kFields;
}

}  // namespace kelvane::logscan_detail
