// The flow tools' text records: CSV columns and JSON keys by name, values checked as they are read.
#include "watch/flows/flow_text.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <simdjson.h>

namespace kelvane {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips blanks and double quotes in any mix from both ends, and a carriage return from the back.
// The result is a view into the caller's text and lives no longer than that.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '"'))
    text.remove_suffix(1);
  return text;
}

// Reads decimal, or hex after 0x: "0x0800" gives 2048. The whole text must be digits, so a sign,
// an empty text, trailing characters or an overflow fail. out may have been written even then
// ("12a" leaves 12), so it counts only when the result is true.
bool unsignedValue(std::string_view text, std::uint64_t& out) noexcept {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// An address: four bytes into version 4, sixteen into version 6.
bool addressValue(std::string_view text, std::uint8_t& version, Ipv4& v4, Ipv6& v6) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) == 1) {
    version = 4;
    // Version 4 addresses are kept as a number in host order, version 6 ones as bytes in network
    // order.
    v4 = ntohl(a.s_addr);
    return true;
  }
  in6_addr b{};
  if (::inet_pton(AF_INET6, s.c_str(), &b) == 1) {
    version = 6;
    std::memcpy(v6.bytes.data(), b.s6_addr, 16);
    return true;
  }
  return false;
}

bool protocolValue(std::string_view text, std::uint8_t& out) noexcept {
  std::uint64_t n = 0;
  if (unsignedValue(text, n)) {
    // A number out of range fails here and is not looked up as a name.
    if (n > 255) return false;
    out = static_cast<std::uint8_t>(n);
    return true;
  }
  struct Name {
    std::string_view name;
    std::uint8_t number;
  };
  static constexpr Name kNames[] = {{"tcp", 6},   {"udp", 17},  {"icmp", 1},      {"igmp", 2},       {"gre", 47},
                                    {"esp", 50},  {"ah", 51},   {"ipv6-icmp", 58}, {"icmp6", 58},    {"ipv6", 41},
                                    {"sctp", 132}, {"ospf", 89}, {"pim", 103},     {"ipv6-frag", 44}, {"vrrp", 112}};
  // The table is in lower case, so only the input is folded. The sizes are compared first because
  // std::equal takes its length from the input alone.
  for (const Name& name : kNames) {
    if (text.size() == name.name.size() &&
        std::equal(text.begin(), text.end(), name.name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      out = name.number;
      return true;
    }
  }
  return false;
}

// A port by number (decimal, or hex as argus writes ICMP types), or by the service name the system's
// services list gives it, as ra prints ports without -n.
bool portValue(std::string_view text, std::uint16_t& out) {
  std::uint64_t n = 0;
  if (unsignedValue(text, n)) {
    if (n > 65535) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
  }
  if (text.empty()) return false;
  const std::string name(text);
  servent entry{};
  servent* found = nullptr;
  // Scratch space for the entry's strings; an entry that does not fit makes the lookup fail, and
  // the port with it.
  char buffer[1024];
  if (::getservbyname_r(name.c_str(), nullptr, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return false;
  // The services entry holds its port in network order.
  out = ntohs(static_cast<std::uint16_t>(found->s_port));
  return true;
}

// A time: seconds since the epoch with a fraction (ra -u, pmacct's timestamps_since_epoch), or
// "YYYY-MM-DD HH:MM:SS[.fraction]" with a blank or a T, taken as UTC.
bool timeValue(std::string_view text, std::int64_t& ns) noexcept {
  // Each digit is worth a tenth of the one before: "25" gives 200,000,000 + 50,000,000 ns. After
  // nine digits the scale is 0, so further ones are checked but add nothing.
  const auto fractionNs = [](std::string_view digits, std::int64_t& out) {
    std::int64_t scale = 100'000'000;
    out = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      out += (c - '0') * scale;
      scale /= 10;
    }
    return true;
  };
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::int64_t fraction = 0;
  if (dot != std::string_view::npos && !fractionNs(text.substr(dot + 1), fraction)) return false;
  std::uint64_t seconds = 0;
  // A whole part that is a plain number is epoch seconds: "1700000000.25" gives
  // 1700000000250000000.
  if (unsignedValue(whole, seconds)) {
    ns = static_cast<std::int64_t>(seconds) * 1'000'000'000 + fraction;
    return true;
  }
  // The calendar form has a fixed width of 19 characters, so the separators are checked by
  // position before the fields between them are read.
  if (whole.size() != 19 || whole[4] != '-' || whole[7] != '-' || (whole[10] != ' ' && whole[10] != 'T') ||
      whole[13] != ':' || whole[16] != ':')
    return false;
  const auto part = [&](std::size_t at, std::size_t n, int& out) {
    std::uint64_t v = 0;
    if (!unsignedValue(whole.substr(at, n), v)) return false;
    out = static_cast<int>(v);
    return true;
  };
  std::tm tm{};
  if (!part(0, 4, tm.tm_year) || !part(5, 2, tm.tm_mon) || !part(8, 2, tm.tm_mday) || !part(11, 2, tm.tm_hour) ||
      !part(14, 2, tm.tm_min) || !part(17, 2, tm.tm_sec))
    return false;
  // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC whatever time zone the process has, where mktime would use the
  // local one.
  ns = static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000'000 + fraction;
  return true;
}

}  // namespace

FlowFormat flowFormatOf(std::string_view head) noexcept {
  // The big-endian version word 10. It is tested first, and cannot be mistaken for text, which
  // does not start with a zero byte.
  if (head.size() >= 2 && head[0] == 0 && head[1] == 10) return FlowFormat::kIpfix;
  const std::size_t start = head.find_first_not_of(" \t\r\n");
  // Empty or blank input tells nothing.
  if (start == std::string_view::npos) return FlowFormat::kAuto;
  if (head[start] == '[' || head[start] == '{') return FlowFormat::kNfdump;
  // Only the first line that is not blank is searched, so addresses or names in later records have
  // no say. Without a line break the length runs past the end and substr stops at the end of head.
  const std::string first = lower(head.substr(start, head.find('\n', start) - start));
  if (first.find("srcaddr") != std::string::npos || first.find("saddr") != std::string::npos ||
      first.find("starttime") != std::string::npos)
    return FlowFormat::kArgus;
  if (first.find("src_ip") != std::string::npos || first.find("dst_ip") != std::string::npos)
    return FlowFormat::kPmacct;
  return FlowFormat::kAuto;
}

FlowTextReader::FlowTextReader(FlowFormat format) : format_(format) {}

void FlowTextReader::line(std::string_view text, FlowSink& sink) {
  // Files with CRLF line ends leave the carriage return on the line.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (format_ == FlowFormat::kNfdump) {
    // Objects at the array's top level, over as many lines as they take; the brackets and commas
    // between them are no records.
    bool quoted = false, escaped = false;
    // Braces count only outside strings. The two string flags start afresh on each line, since a
    // JSON string cannot hold a raw line break, while depth_ and object_ carry over.
    for (const char c : text) {
      // Runs before the depth changes, so the closing brace is still collected, but the opening
      // brace of a top-level object is not and has to be added below.
      if (depth_ > 0) object_.push_back(c);
      if (quoted) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') quoted = false;
        continue;
      }
      if (c == '"') {
        quoted = true;
      } else if (c == '{') {
        // Only the outermost brace starts a new object. In {"a":{}} the depth goes 1, 2, 1, 0, and
        // the object is handed on at 0.
        if (depth_++ == 0) {
          object_.clear();
          object_.push_back('{');
        }
      } else if (c == '}' && depth_ > 0 && --depth_ == 0) {
        jsonObject(object_, sink);
        object_.clear();
      }
    }
    // Puts back the line break the caller took off, so that tokens on neighbouring lines stay
    // apart.
    if (depth_ > 0) object_.push_back('\n');
    return;
  }
  // Blank lines are neither headers nor records and are not counted as bad.
  if (trim(text).empty()) return;
  // No columns yet means no header has been accepted, so this line is tried as one.
  if (columns_.empty()) {
    // The header: the names of the columns, in any order.
    const std::string header = lower(text);
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = header.find(',', start);
      const std::string name(trim(std::string_view(header).substr(start, comma - start)));
      // A column with an unknown name still gets an entry, because csvRecord matches values to
      // columns by position.
      Column column = kOther;
      if (name == "starttime" || name == "stime" || name == "timestamp_start" || name == "timestamp_min") column = kStart;
      else if (name == "lasttime" || name == "ltime" || name == "timestamp_end" || name == "timestamp_max") column = kEnd;
      else if (name == "srcaddr" || name == "saddr" || name == "src_ip") column = kSource;
      else if (name == "dstaddr" || name == "daddr" || name == "dst_ip") column = kDestination;
      else if (name == "proto" || name == "protocol") column = kProtocol;
      else if (name == "sport" || name == "src_port") column = kSourcePort;
      else if (name == "dport" || name == "dst_port") column = kDestinationPort;
      else if (name == "sttl" || name == "ttl" || name == "ip_ttl" || name == "ipttl") column = kTtl;
      else if (name == "min_ttl" || name == "minttl" || name == "minimumttl") column = kMinTtl;
      else if (name == "max_ttl" || name == "maxttl" || name == "maximumttl") column = kMaxTtl;
      else if (name == "totpkts" || name == "pkts" || name == "packets") column = kPackets;
      else if (name == "srcpkts" || name == "spkts") column = kSourcePackets;
      else if (name == "dstpkts" || name == "dpkts") column = kDestinationPackets;
      else if (name == "dttl") column = kDestinationTtl;
      else if (name == "totbytes" || name == "bytes" || name == "srcbytes" || name == "sbytes") column = kOctets;
      columns_.push_back(column);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // A header must name a source address column. Without one the columns are dropped, the line is
    // counted as bad and the next line is tried.
    if (std::find(columns_.begin(), columns_.end(), kSource) == columns_.end()) {
      columns_.clear();  // no header: a line before one is no record either
      ++badLines_;
    }
    return;
  }
  csvRecord(text, sink);
}

namespace {

// A TTL column's value into least and greatest; an empty TTL, or 0 (what a tool writes for none),
// leaves them as they are. False for a value that is no TTL.
bool ttlColumn(std::string_view value, bool least, bool greatest, std::optional<std::uint8_t>& low,
               std::optional<std::uint8_t>& high) {
  std::uint64_t n = 0;
  if (value.empty() || (unsignedValue(value, n) && n == 0)) return true;
  if (!unsignedValue(value, n) || n > 255) return false;
  // A plain TTL column sets both bounds; a minimum or maximum column sets its own.
  if (least) low = static_cast<std::uint8_t>(n);
  if (greatest) high = static_cast<std::uint8_t>(n);
  return true;
}

// With only one bound known it serves as both: 64 alone gives 64 to 64. Bounds given the wrong way
// round are swapped, so minTtl is never above maxTtl.
void setTtls(FlowRecord& r, std::optional<std::uint8_t> low, std::optional<std::uint8_t> high) {
  if (!low && !high) return;
  r.hasTtl = true;
  r.minTtl = low ? *low : *high;
  r.maxTtl = high ? *high : *low;
  if (r.minTtl > r.maxTtl) std::swap(r.minTtl, r.maxTtl);
}

}  // namespace

// Reads one line by the header's columns into a record and sends it on as up to two flows, one for
// each direction. The first value that fails a check stops the loop, and the line is then counted
// as bad without any flow being sent.
void FlowTextReader::csvRecord(std::string_view text, FlowSink& sink) {
  FlowRecord r;
  bool ok = true;
  std::optional<std::uint8_t> low, high, destinationTtl, unused;
  std::optional<std::uint64_t> total, sourcePackets, destinationPackets;
  bool hasDestination = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < columns_.size() && ok; ++i) {
    const std::size_t comma = text.find(',', start);
    // The line has fewer values than the header has columns. Values beyond the last column are
    // ignored.
    if (comma == std::string_view::npos && i + 1 < columns_.size()) {
      ok = false;
      break;
    }
    const std::string_view value = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // After the last value comma may be npos and start wraps to 0, which is harmless as the loop
    // ends there.
    start = comma + 1;
    std::uint64_t n = 0;
    std::uint8_t version = 0;
    Ipv4 v4 = 0;
    Ipv6 v6;
    switch (columns_[i]) {
      case kOther: break;
      case kStart: ok = value.empty() || timeValue(value, r.startNs); break;
      case kEnd: ok = value.empty() || timeValue(value, r.endNs); break;
      case kSource:
        // The source address is required: an empty value fails, while an empty destination is
        // accepted.
        ok = addressValue(value, version, v4, v6);
        r.version = version;
        r.source = v4;
        r.source6 = v6;
        break;
      case kDestination:
        ok = value.empty() || addressValue(value, version, v4, v6);
        hasDestination = ok && !value.empty();
        r.destination = v4;
        r.destination6 = v6;
        break;
      case kProtocol: ok = protocolValue(value, r.protocol); break;
      case kSourcePort:
        // A port that cannot be read does not spoil the record; a failed source port only leaves
        // hasPorts false.
        if (!value.empty()) r.hasPorts = portValue(value, r.sourcePort);
        break;
      case kDestinationPort:
        if (!value.empty()) portValue(value, r.destinationPort);
        break;
      case kTtl: ok = ttlColumn(value, true, true, low, high); break;
      case kMinTtl: ok = ttlColumn(value, true, false, low, high); break;
      case kMaxTtl: ok = ttlColumn(value, false, true, low, high); break;
      case kDestinationTtl: ok = ttlColumn(value, true, true, destinationTtl, unused); break;
      case kPackets:
        // Unlike the byte count, a packet count may not be empty once its column exists.
        ok = unsignedValue(value, n);
        total = n;
        break;
      case kSourcePackets:
        ok = unsignedValue(value, n);
        sourcePackets = n;
        break;
      case kDestinationPackets:
        ok = unsignedValue(value, n);
        destinationPackets = n;
        break;
      case kOctets: ok = value.empty() || unsignedValue(value, r.octets); break;
    }
  }
  if (!ok || r.version == 0) {
    ++badLines_;
    return;
  }
  // A record with one time gets it for both ends; with neither, both stay 0.
  if (r.endNs == 0) r.endNs = r.startNs;
  if (r.startNs == 0) r.startNs = r.endNs;
  // The source's packets: its own count, else the total less the destination's, else the total.
  std::uint64_t packets = 1;
  if (sourcePackets) {
    packets = *sourcePackets;
  } else if (total) {
    // With a total of 10 and 4 from the destination, the source sent 6. The min keeps the
    // subtraction from wrapping: 3 and 5 give 0.
    packets = destinationPackets ? *total - std::min(*total, *destinationPackets) : *total;
  }
  // Copied before the source's TTLs are set, so the other direction does not inherit them.
  FlowRecord reverse = r;
  // A record without a packet count stands for one packet; one whose source sent none is no flow of it.
  if (packets != 0 || (!sourcePackets && !total)) {
    r.packets = packets;
    setTtls(r, low, high);
    ++records_;
    sink.flow(r);
  }
  // A two-way record's other direction, from the destination with its own TTL.
  if (destinationPackets && *destinationPackets != 0 && hasDestination) {
    std::swap(reverse.source, reverse.destination);
    std::swap(reverse.source6, reverse.destination6);
    std::swap(reverse.sourcePort, reverse.destinationPort);
    reverse.packets = *destinationPackets;
    // The byte count stays with the source's flow and is not divided between the two directions.
    reverse.octets = 0;
    // One value sets both bounds; without a destination TTL the reverse flow has none.
    setTtls(reverse, destinationTtl, std::nullopt);
    ++records_;
    sink.flow(reverse);
  }
}

// Turns one complete object into one flow. Values are looked up by key, and one that is missing,
// mistyped or out of range leaves the record's field as it was; only a parse failure or the lack
// of a usable source address makes the object bad.
void FlowTextReader::jsonObject(std::string_view object, FlowSink& sink) {
  thread_local simdjson::dom::parser parser;  // its buffers kept from one object to the next
  simdjson::dom::element doc;
  // simdjson reads past the end of its input, so the text is copied into a buffer with padding.
  const simdjson::padded_string padded(object);
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS || !doc.is_object()) {
    ++badLines_;
    return;
  }
  // A lookup error passes through the chained calls, so a missing key and a value of another type
  // both give false. The view points into the parser's buffers and must be used before the next
  // parse.
  const auto text = [&](const char* key, std::string_view& out) {
    return doc[key].get_string().get(out) == simdjson::SUCCESS;
  };
  const auto number = [&](const char* key, std::uint64_t& out) {
    return doc[key].get_uint64().get(out) == simdjson::SUCCESS;
  };
  FlowRecord r;
  std::string_view value;
  std::uint8_t version = 0;
  Ipv4 v4 = 0;
  Ipv6 v6;
  // The version 6 key is tried when there is no version 4 one. An address that does not parse
  // leaves version at 0, which is checked at the end.
  if ((text("src4_addr", value) || text("src6_addr", value)) && addressValue(value, version, v4, v6)) {
    r.version = version;
    r.source = v4;
    r.source6 = v6;
  }
  if ((text("dst4_addr", value) || text("dst6_addr", value)) && addressValue(value, version, v4, v6)) {
    r.destination = v4;
    r.destination6 = v6;
  }
  std::uint64_t n = 0;
  if (number("proto", n) && n <= 255) r.protocol = static_cast<std::uint8_t>(n);
  if (number("src_port", n) && n <= 65535) {
    r.sourcePort = static_cast<std::uint16_t>(n);
    r.hasPorts = true;
  }
  if (number("dst_port", n) && n <= 65535) r.destinationPort = static_cast<std::uint16_t>(n);
  // A count of 0 is taken as one packet.
  if (number("in_packets", n)) r.packets = n == 0 ? 1 : n;
  if (number("in_bytes", n)) r.octets = n;
  std::uint64_t least = 0, most = 0;
  // A TTL of 0 means none here, as in the CSV columns. If just one of the two is usable, it fills
  // both bounds.
  const bool hasLeast = number("ip_minttl", least) && least != 0 && least <= 255;
  const bool hasMost = number("ip_maxttl", most) && most != 0 && most <= 255;
  if (hasLeast || hasMost) {
    r.hasTtl = true;
    r.minTtl = static_cast<std::uint8_t>(hasLeast ? least : most);
    r.maxTtl = static_cast<std::uint8_t>(hasMost ? most : least);
    if (r.minTtl > r.maxTtl) std::swap(r.minTtl, r.maxTtl);
  }
  // nfdump 1.7.1 names the times first and last, later releases t_first and t_last.
  if (text("t_first", value) || text("first", value)) timeValue(value, r.startNs);
  if (text("t_last", value) || text("last", value)) timeValue(value, r.endNs);
  if (r.endNs == 0) r.endNs = r.startNs;
  if (r.startNs == 0) r.startNs = r.endNs;
  // Checked last, as version is set only by a source address that parsed.
  if (r.version == 0) {
    ++badLines_;
    return;
  }
  ++records_;
  sink.flow(r);
}

void FlowTextReader::finish() {
  // Input that ended inside an object counts as one bad line, however many lines the object had
  // taken.
  if (depth_ > 0) ++badLines_;
  // Clearing the depth and the text keeps a second call from counting the same object again.
  depth_ = 0;
  object_.clear();
}

}  // namespace kelvane
