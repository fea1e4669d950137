// The IPFIX and NetFlow v9 reader: headers, sets, templates and data records, each length checked
// against the bytes there are before it is used.
#include "watch/flows/flow_messages.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kelvane {

namespace {

constexpr std::uint16_t kNetflowV9 = 9;
constexpr std::uint16_t kIpfix = 10;
constexpr std::size_t kIpfixHeader = 16;
constexpr std::size_t kV9Header = 20;
constexpr std::size_t kSetHeader = 4;
constexpr std::uint16_t kVariableLength = 65535;
constexpr std::uint16_t kFirstDataSet = 256;

std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// An unsigned number of 1 to 8 bytes (reduced-size encoding, RFC 7011 6.2); longer ones keep their
// last 8 bytes.
std::uint64_t beUnsigned(const std::uint8_t* p, std::size_t length) noexcept {
  std::uint64_t value = 0;
  const std::size_t from = length > 8 ? length - 8 : 0;
  for (std::size_t i = from; i < length; ++i) value = (value << 8) | p[i];
  return value;
}

// What a field of a template means to the flow records; everything else is stepped over.
enum class Kind : std::uint8_t {
  kSkip,
  kSource4,
  kDestination4,
  kSource6,
  kDestination6,
  kSourcePort,
  kDestinationPort,
  kProtocol,
  kPackets,
  kOctets,
  kMinTtl,
  kMaxTtl,
  kTtl,
  kStartSeconds,
  kEndSeconds,
  kStartMs,
  kEndMs,
  kStartUptimeMs,  // NetFlow v9's FIRST_SWITCHED and LAST_SWITCHED: milliseconds of the exporter's uptime
  kEndUptimeMs,
  kStartSinceInit,  // IPFIX's flowStartSysUpTime and flowEndSysUpTime: milliseconds since systemInitTime
  kEndSinceInit,
  kSystemInit,      // systemInitTimeMilliseconds, of an options record
  kSampling,
  // The reverse direction of a biflow (RFC 5103: the elements under enterprise 29305).
  kReversePackets,
  kReverseOctets,
  kReverseMinTtl,
  kReverseMaxTtl,
  kReverseTtl,
};

// The private enterprise number of RFC 5103's reverse information elements.
constexpr std::uint32_t kReverseEnterprise = 29305;

// The information elements (and NetFlow v9 field types, which share the numbers below 128).
Kind kindOf(std::uint16_t id, std::uint16_t length, std::optional<std::uint32_t> enterprise, bool v9) noexcept {
  const bool varying = length == kVariableLength;
  if (enterprise == kReverseEnterprise) {
    switch (id) {
      case 2:
      case 86: return !varying ? Kind::kReversePackets : Kind::kSkip;
      case 1:
      case 85: return !varying ? Kind::kReverseOctets : Kind::kSkip;
      case 52: return length == 1 ? Kind::kReverseMinTtl : Kind::kSkip;
      case 53: return length == 1 ? Kind::kReverseMaxTtl : Kind::kSkip;
      case 192: return length == 1 ? Kind::kReverseTtl : Kind::kSkip;
      default: return Kind::kSkip;
    }
  }
  if (enterprise) return Kind::kSkip;
  switch (id) {
    case 8: return length == 4 ? Kind::kSource4 : Kind::kSkip;
    case 12: return length == 4 ? Kind::kDestination4 : Kind::kSkip;
    case 27: return length == 16 ? Kind::kSource6 : Kind::kSkip;
    case 28: return length == 16 ? Kind::kDestination6 : Kind::kSkip;
    case 7: return length == 2 ? Kind::kSourcePort : Kind::kSkip;
    case 11: return length == 2 ? Kind::kDestinationPort : Kind::kSkip;
    case 4: return length == 1 ? Kind::kProtocol : Kind::kSkip;
    case 2:
    case 86: return !varying ? Kind::kPackets : Kind::kSkip;  // packetDeltaCount, packetTotalCount
    case 1:
    case 85: return !varying ? Kind::kOctets : Kind::kSkip;
    case 52: return length == 1 ? Kind::kMinTtl : Kind::kSkip;
    case 53: return length == 1 ? Kind::kMaxTtl : Kind::kSkip;
    case 192: return length == 1 ? Kind::kTtl : Kind::kSkip;
    case 150: return length == 4 ? Kind::kStartSeconds : Kind::kSkip;
    case 151: return length == 4 ? Kind::kEndSeconds : Kind::kSkip;
    case 152: return length == 8 ? Kind::kStartMs : Kind::kSkip;
    case 153: return length == 8 ? Kind::kEndMs : Kind::kSkip;
    case 22: return length != 4 ? Kind::kSkip : v9 ? Kind::kStartUptimeMs : Kind::kStartSinceInit;
    case 21: return length != 4 ? Kind::kSkip : v9 ? Kind::kEndUptimeMs : Kind::kEndSinceInit;
    case 160: return !v9 && length == 8 ? Kind::kSystemInit : Kind::kSkip;
    // samplingInterval (SAMPLING_INTERVAL in v9), samplerRandomInterval, samplingPacketInterval.
    case 34:
    case 50:
    case 305: return !varying && length >= 1 && length <= 4 ? Kind::kSampling : Kind::kSkip;
    default: return Kind::kSkip;
  }
}

struct Field {
  std::uint16_t length;
  Kind kind;
};

struct Template {
  std::vector<Field> fields;
  std::size_t fixedLength = 0;  // the bytes of the fixed-length fields; a variable one adds at least 1
  bool variable = false;
  bool options = false;
  std::size_t minimumLength() const noexcept {
    std::size_t n = fixedLength;
    for (const Field& f : fields) n += f.length == kVariableLength ? 1 : 0;
    return n;
  }
};

struct DomainKey {
  FlowExporter exporter;
  std::uint16_t version;
  std::uint32_t domain;
  friend bool operator==(const DomainKey&, const DomainKey&) = default;
};
struct TemplateKey {
  DomainKey domain;
  std::uint16_t id;
  friend bool operator==(const TemplateKey&, const TemplateKey&) = default;
};

std::size_t hashOf(const DomainKey& k) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
  for (const std::uint8_t b : k.exporter.address.bytes) mix(b);
  mix(k.exporter.port);
  mix(k.version);
  mix(k.domain);
  return static_cast<std::size_t>(h);
}
struct DomainHash {
  std::size_t operator()(const DomainKey& k) const noexcept { return hashOf(k); }
};
struct TemplateHash {
  std::size_t operator()(const TemplateKey& k) const noexcept { return hashOf(k.domain) * 31 + k.id; }
};

// The clock of a message: its export time, and for NetFlow v9 the exporter's uptime at export.
struct MessageClock {
  std::int64_t exportSeconds = 0;
  std::uint32_t uptimeMs = 0;
};

struct Pending {
  TemplateKey key;
  MessageClock clock;
  std::vector<std::uint8_t> records;  // the set's records, its header taken off
};

}  // namespace

std::string_view flowRejectionName(FlowRejection rejection) noexcept {
  switch (rejection) {
    case FlowRejection::kShortMessage: return "short message";
    case FlowRejection::kUnknownVersion: return "unknown version";
    case FlowRejection::kBadLength: return "length not the message's";
    case FlowRejection::kBadSet: return "bad set length";
    case FlowRejection::kBadTemplate: return "bad template";
    case FlowRejection::kTemplatesFull: return "template cache full";
    case FlowRejection::kNoTemplate: return "no template";
    case FlowRejection::kPendingFull: return "held sets full";
    case FlowRejection::kCount: break;
  }
  return "?";
}

std::size_t ipfixMessageLength(const std::uint8_t* bytes, std::size_t size) noexcept {
  if (size < kIpfixHeader || be16(bytes) != kIpfix) return 0;
  const std::size_t length = be16(bytes + 2);
  return length >= kIpfixHeader && length <= size ? length : 0;
}

struct FlowMessageReader::State {
  std::size_t templateBound;
  std::size_t pendingBound;
  std::unordered_map<TemplateKey, Template, TemplateHash> templates;
  std::unordered_map<DomainKey, std::uint32_t, DomainHash> sampling;
  std::unordered_map<DomainKey, std::int64_t, DomainHash> systemInitMs;
  std::deque<Pending> pending;
  std::size_t pendingBytes = 0;
};

namespace {

struct Context {
  FlowReadCounts& counts;
  FlowSink& sink;
  std::unordered_map<DomainKey, std::uint32_t, DomainHash>& sampling;
  std::unordered_map<DomainKey, std::int64_t, DomainHash>& systemInitMs;
  void reject(FlowRejection why) noexcept { ++counts.rejected[static_cast<std::size_t>(why)]; }
};

// Decodes the data records of one set (records: its bytes after the set header) by t. Padding after
// the last record (fewer bytes than a record needs) ends the set.
void readRecords(const Template& t, const TemplateKey& key, const MessageClock& clock, const std::uint8_t* records,
                 std::size_t size, Context& context) {
  const std::size_t least = t.minimumLength();
  if (least == 0) return;  // refused as a template already; kept here so no set can loop
  const std::int64_t exportNs = clock.exportSeconds * 1'000'000'000;
  // Handed over a batch at a time, so that the sink can look ahead.
  constexpr std::size_t kBatch = 32;
  std::array<FlowRecord, kBatch> batch;
  std::size_t batched = 0;
  const auto hand = [&](const FlowRecord& record) {
    ++context.counts.records;
    batch[batched++] = record;
    if (batched == kBatch) {
      context.sink.flows(batch.data(), batched);
      batched = 0;
    }
  };
  std::size_t at = 0;
  while (size - at >= least) {
    FlowRecord r;
    bool ttlMin = false, ttlMax = false;
    std::uint8_t minTtl = 0, maxTtl = 0;
    std::int64_t startNs = 0, endNs = 0;
    std::uint32_t sampling = 0;
    std::optional<std::uint32_t> startSinceInit, endSinceInit;
    std::optional<std::int64_t> systemInit;
    std::optional<std::uint64_t> reversePackets;
    std::uint64_t reverseOctets = 0;
    std::optional<std::uint8_t> reverseMin, reverseMax;
    bool hasPackets = false;
    bool whole = true;
    for (const Field& f : t.fields) {
      std::size_t length = f.length;
      if (length == kVariableLength) {
        // One length byte, or 255 and two more (RFC 7011 7).
        if (at >= size) { whole = false; break; }
        length = records[at++];
        if (length == 255) {
          if (size - at < 2) { whole = false; break; }
          length = be16(records + at);
          at += 2;
        }
      }
      if (size - at < length) { whole = false; break; }
      const std::uint8_t* p = records + at;
      at += length;
      switch (f.kind) {
        case Kind::kSkip: break;
        case Kind::kSource4: r.source = be32(p); r.version = 4; break;
        case Kind::kDestination4: r.destination = be32(p); break;
        case Kind::kSource6: r.source6 = ipv6FromBytes(p); r.version = r.version == 4 ? 4 : 6; break;
        case Kind::kDestination6: r.destination6 = ipv6FromBytes(p); break;
        case Kind::kSourcePort: r.sourcePort = be16(p); r.hasPorts = true; break;
        case Kind::kDestinationPort: r.destinationPort = be16(p); r.hasPorts = true; break;
        case Kind::kProtocol: r.protocol = p[0]; break;
        case Kind::kPackets: r.packets = beUnsigned(p, length); hasPackets = true; break;
        case Kind::kOctets: r.octets = beUnsigned(p, length); break;
        case Kind::kMinTtl: minTtl = p[0]; ttlMin = true; break;
        case Kind::kMaxTtl: maxTtl = p[0]; ttlMax = true; break;
        case Kind::kTtl: minTtl = maxTtl = p[0]; ttlMin = ttlMax = true; break;
        case Kind::kStartSeconds: startNs = std::int64_t{be32(p)} * 1'000'000'000; break;
        case Kind::kEndSeconds: endNs = std::int64_t{be32(p)} * 1'000'000'000; break;
        case Kind::kStartMs: startNs = static_cast<std::int64_t>(beUnsigned(p, 8) & 0x7FFFFFFFFFFFull) * 1'000'000; break;
        case Kind::kEndMs: endNs = static_cast<std::int64_t>(beUnsigned(p, 8) & 0x7FFFFFFFFFFFull) * 1'000'000; break;
        case Kind::kStartUptimeMs:
          startNs = exportNs - std::int64_t{static_cast<std::int32_t>(clock.uptimeMs - be32(p))} * 1'000'000;
          break;
        case Kind::kEndUptimeMs:
          endNs = exportNs - std::int64_t{static_cast<std::int32_t>(clock.uptimeMs - be32(p))} * 1'000'000;
          break;
        case Kind::kStartSinceInit: startSinceInit = be32(p); break;
        case Kind::kEndSinceInit: endSinceInit = be32(p); break;
        case Kind::kSystemInit: systemInit = static_cast<std::int64_t>(beUnsigned(p, 8) & 0x7FFFFFFFFFFFull); break;
        case Kind::kSampling: sampling = static_cast<std::uint32_t>(beUnsigned(p, length)); break;
        case Kind::kReversePackets: reversePackets = beUnsigned(p, length); break;
        case Kind::kReverseOctets: reverseOctets = beUnsigned(p, length); break;
        case Kind::kReverseMinTtl: reverseMin = p[0]; break;
        case Kind::kReverseMaxTtl: reverseMax = p[0]; break;
        case Kind::kReverseTtl: reverseMin = reverseMax = p[0]; break;
      }
    }
    if (!whole) break;  // the rest is shorter than the record: padding, or a record cut short
    if (t.options) {
      // An options record that tells the sampling interval: it scales every later data record of its
      // exporter and domain. 0 and 1 both mean every packet.
      if (sampling != 0) context.sampling[key.domain] = sampling;
      if (systemInit) context.systemInitMs[key.domain] = *systemInit;
      continue;
    }
    // Times since the exporter's start count once an options record has told when it started.
    if (startSinceInit || endSinceInit) {
      const auto init = context.systemInitMs.find(key.domain);
      if (init != context.systemInitMs.end()) {
        if (startSinceInit) startNs = (init->second + *startSinceInit) * 1'000'000;
        if (endSinceInit) endNs = (init->second + *endSinceInit) * 1'000'000;
      }
    }
    const auto scale = context.sampling.find(key.domain);
    std::uint64_t factor = sampling > 1 ? sampling : 1;
    if (sampling == 0 && scale != context.sampling.end() && scale->second > 1) factor = scale->second;
    if (!hasPackets) r.packets = 1;
    r.packets *= factor;
    r.octets *= factor;
    if (ttlMin || ttlMax) {
      r.hasTtl = true;
      r.minTtl = ttlMin ? minTtl : maxTtl;
      r.maxTtl = ttlMax ? maxTtl : minTtl;
      if (r.minTtl > r.maxTtl) std::swap(r.minTtl, r.maxTtl);
    }
    if (startNs == 0) startNs = endNs != 0 ? endNs : exportNs;
    if (endNs == 0) endNs = startNs;
    r.startNs = std::min(startNs, endNs);
    r.endNs = std::max(startNs, endNs);
    // A biflow's reverse direction, from the destination with its own TTLs; the forward one counts
    // only the packets it sent, which a biflow of answers alone has none of.
    FlowRecord reverse = r;
    const bool forward = !reversePackets || !hasPackets || r.packets != 0;
    if (forward) hand(r);
    if (reversePackets && *reversePackets != 0) {
      std::swap(reverse.source, reverse.destination);
      std::swap(reverse.source6, reverse.destination6);
      std::swap(reverse.sourcePort, reverse.destinationPort);
      reverse.packets = *reversePackets * factor;
      reverse.octets = reverseOctets * factor;
      reverse.hasTtl = reverseMin || reverseMax;
      reverse.minTtl = reverseMin ? *reverseMin : reverseMax.value_or(0);
      reverse.maxTtl = reverseMax ? *reverseMax : reverse.minTtl;
      if (reverse.minTtl > reverse.maxTtl) std::swap(reverse.minTtl, reverse.maxTtl);
      hand(reverse);
    }
  }
  if (batched != 0) context.sink.flows(batch.data(), batched);
}

}  // namespace

FlowMessageReader::FlowMessageReader(std::size_t templateBound, std::size_t pendingBytes)
    : state_(std::make_unique<State>()) {
  state_->templateBound = templateBound;
  state_->pendingBound = pendingBytes;
}

FlowMessageReader::~FlowMessageReader() = default;

std::size_t FlowMessageReader::templates() const noexcept { return state_->templates.size(); }

void FlowMessageReader::finish() {
  counts_.rejected[static_cast<std::size_t>(FlowRejection::kNoTemplate)] += state_->pending.size();
  state_->pending.clear();
  state_->pendingBytes = 0;
}

bool FlowMessageReader::read(const std::uint8_t* bytes, std::size_t size, const FlowExporter& exporter,
                             FlowSink& sink) {
  State& s = *state_;
  Context context{counts_, sink, s.sampling, s.systemInitMs};
  if (size < 2) {
    context.reject(FlowRejection::kShortMessage);
    return false;
  }
  const std::uint16_t version = be16(bytes);
  if (version != kIpfix && version != kNetflowV9) {
    context.reject(FlowRejection::kUnknownVersion);
    return false;
  }
  const bool v9 = version == kNetflowV9;
  const std::size_t header = v9 ? kV9Header : kIpfixHeader;
  if (size < header) {
    context.reject(FlowRejection::kShortMessage);
    return false;
  }
  MessageClock clock;
  std::uint32_t domain = 0;
  std::size_t end = size;
  if (v9) {
    clock.uptimeMs = be32(bytes + 4);
    clock.exportSeconds = be32(bytes + 8);
    domain = be32(bytes + 16);
  } else {
    // Over UDP a message is one datagram; a length other than its size is a lie either way.
    if (be16(bytes + 2) != size) {
      context.reject(FlowRejection::kBadLength);
      return false;
    }
    clock.exportSeconds = be32(bytes + 4);
    domain = be32(bytes + 12);
  }
  ++counts_.messages;
  const DomainKey domainKey{exporter, version, domain};

  // Held sets that waited too long for their template are given up.
  while (!s.pending.empty() && s.pending.front().clock.exportSeconds + kFlowPendingSeconds < clock.exportSeconds) {
    s.pendingBytes -= s.pending.front().records.size() + sizeof(Pending);
    s.pending.pop_front();
    context.reject(FlowRejection::kNoTemplate);
  }

  const auto readHeldSets = [&](const TemplateKey& key, const Template& t) {
    for (auto it = s.pending.begin(); it != s.pending.end();) {
      if (!(it->key == key)) {
        ++it;
        continue;
      }
      const Pending held = std::move(*it);
      s.pendingBytes -= held.records.size() + sizeof(Pending);
      it = s.pending.erase(it);
      readRecords(t, key, held.clock, held.records.data(), held.records.size(), context);
    }
  };

  std::size_t at = header;
  while (end - at >= kSetHeader) {
    const std::uint16_t setId = be16(bytes + at);
    const std::size_t setLength = be16(bytes + at + 2);
    if (setLength < kSetHeader || setLength > end - at) {
      context.reject(FlowRejection::kBadSet);
      break;  // the next set's place is unknown
    }
    const std::uint8_t* body = bytes + at + kSetHeader;
    const std::size_t bodySize = setLength - kSetHeader;
    at += setLength;

    const bool templateSet = v9 ? setId == 0 : setId == 2;
    const bool optionsSet = v9 ? setId == 1 : setId == 3;
    if (templateSet || optionsSet) {
      std::size_t p = 0;
      // Template records until fewer bytes are left than a record's header (padding).
      while (bodySize - p >= 4) {
        const std::uint16_t id = be16(body + p);
        const std::uint16_t fieldCount = be16(body + p + 2);
        std::size_t q = p + 4;
        std::uint16_t scopeCount = 0;
        std::size_t fieldTotal = fieldCount;
        if (optionsSet && v9) {
          // The scope's and the options' lengths in bytes, four bytes a field.
          if (fieldCount % 4 != 0 || bodySize - q < 2) {
            context.reject(FlowRejection::kBadTemplate);
            break;
          }
          const std::uint16_t optionBytes = be16(body + q);
          q += 2;
          if (optionBytes % 4 != 0) {
            context.reject(FlowRejection::kBadTemplate);
            break;
          }
          scopeCount = static_cast<std::uint16_t>(fieldCount / 4);
          fieldTotal = scopeCount + optionBytes / 4u;
        } else if (optionsSet && fieldCount != 0) {
          if (bodySize - q < 2) {
            context.reject(FlowRejection::kBadTemplate);
            break;
          }
          scopeCount = be16(body + q);
          q += 2;
          if (scopeCount == 0 || scopeCount > fieldCount) {
            context.reject(FlowRejection::kBadTemplate);
            break;
          }
        }
        (void)scopeCount;
        if (!v9 && fieldCount == 0) {
          // A withdrawal (RFC 7011 8.1): one template, or with the set's own id all of its kind.
          ++counts_.withdrawals;
          if (id == setId) {
            std::erase_if(s.templates, [&](const auto& entry) {
              return entry.first.domain == domainKey && entry.second.options == optionsSet;
            });
          } else {
            s.templates.erase(TemplateKey{domainKey, id});
          }
          p = q;
          continue;
        }
        Template t;
        t.options = optionsSet;
        bool whole = true;
        for (std::size_t i = 0; i < fieldTotal; ++i) {
          if (bodySize - q < 4) {
            whole = false;
            break;
          }
          std::uint16_t fieldId = be16(body + q);
          const std::uint16_t length = be16(body + q + 2);
          q += 4;
          std::optional<std::uint32_t> enterprise;
          if (!v9 && (fieldId & 0x8000) != 0) {
            if (bodySize - q < 4) {
              whole = false;
              break;
            }
            enterprise = be32(body + q);
            q += 4;
            fieldId &= 0x7FFF;
          }
          const bool variable = !v9 && length == kVariableLength;
          t.variable = t.variable || variable;
          if (!variable) t.fixedLength += length;
          t.fields.push_back({v9 && length == kVariableLength ? std::uint16_t{kVariableLength - 1} : length,
                              kindOf(fieldId, length, enterprise, v9)});
        }
        if (!whole || id < kFirstDataSet || t.minimumLength() == 0 || t.fields.empty()) {
          context.reject(FlowRejection::kBadTemplate);
          if (!whole) break;
          p = q;
          continue;
        }
        p = q;
        const TemplateKey key{domainKey, id};
        auto found = s.templates.find(key);
        if (found == s.templates.end()) {
          if (s.templates.size() >= s.templateBound) {
            if (!templatesFull_) sink.templatesFull();
            templatesFull_ = true;
            context.reject(FlowRejection::kTemplatesFull);
            continue;
          }
          found = s.templates.emplace(key, std::move(t)).first;
        } else {
          found->second = std::move(t);  // a new definition replaces the old one
        }
        ++counts_.templates;
        readHeldSets(key, found->second);
      }
      continue;
    }
    if (setId < kFirstDataSet) continue;  // reserved set ids: stepped over
    const TemplateKey key{domainKey, setId};
    const auto found = s.templates.find(key);
    if (found != s.templates.end()) {
      readRecords(found->second, key, clock, body, bodySize, context);
      continue;
    }
    // Held until its template comes; the oldest held sets make room. Each is charged its bookkeeping
    // too, so that a flood of empty sets is bounded as well.
    if (bodySize == 0) continue;
    const std::size_t charge = bodySize + sizeof(Pending);
    if (charge > s.pendingBound) {
      context.reject(FlowRejection::kPendingFull);
      continue;
    }
    while (s.pendingBytes + charge > s.pendingBound && !s.pending.empty()) {
      s.pendingBytes -= s.pending.front().records.size() + sizeof(Pending);
      s.pending.pop_front();
      context.reject(FlowRejection::kPendingFull);
    }
    s.pending.push_back(Pending{key, clock, std::vector<std::uint8_t>(body, body + bodySize)});
    s.pendingBytes += charge;
  }
  return true;
}

}  // namespace kelvane
