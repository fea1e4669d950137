// IPFIX messages and NetFlow v9 packets built in code, field by field, for the flow tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace kelvane::test {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A set (or a v9 flowset) of id around body.
inline Bytes set(std::uint16_t id, const Bytes& body) {
  Bytes b;
  put(b, id, 2);
  put(b, body.size() + 4, 2);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A template record: id and its (element, length) fields; an element with the enterprise bit gets
// an enterprise number.
inline Bytes templateRecord(std::uint16_t id, std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> fields) {
  Bytes b;
  put(b, id, 2);
  put(b, fields.size(), 2);
  for (const auto& [element, length] : fields) {
    put(b, element, 2);
    put(b, length, 2);
    if (element & 0x8000) put(b, 29305, 4);
  }
  return b;
}

// An IPFIX options template record with scopeCount scope fields first.
inline Bytes optionsRecord(std::uint16_t id, std::uint16_t scopeCount,
                           std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> fields) {
  Bytes b;
  put(b, id, 2);
  put(b, fields.size(), 2);
  put(b, scopeCount, 2);
  for (const auto& [element, length] : fields) {
    put(b, element, 2);
    put(b, length, 2);
  }
  return b;
}

inline Bytes ipfix(std::uint32_t exportSeconds, std::uint32_t domain, const Bytes& sets) {
  Bytes b;
  put(b, 10, 2);
  put(b, sets.size() + 16, 2);
  put(b, exportSeconds, 4);
  put(b, 1, 4);  // sequence
  put(b, domain, 4);
  b.insert(b.end(), sets.begin(), sets.end());
  return b;
}

inline Bytes netflowV9(std::uint32_t uptimeMs, std::uint32_t unixSeconds, std::uint32_t sourceId, const Bytes& sets) {
  Bytes b;
  put(b, 9, 2);
  put(b, 1, 2);  // count
  put(b, uptimeMs, 4);
  put(b, unixSeconds, 4);
  put(b, 1, 4);  // sequence
  put(b, sourceId, 4);
  b.insert(b.end(), sets.begin(), sets.end());
  return b;
}

}  // namespace kelvane::test
