// A flood of spoofed source addresses as a capture stream, with a real sender's datagrams among them:
// the traffic that fills the suspect tally and the evidence table, for the tests of both through the
// command-line tool and the window.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::testing {

struct SourceFlood {
  std::uint32_t sources = 0;  // spoofed sources, 100.64.0.0 onwards, each sending `each` datagrams in a row
  int each = 1;
  std::uint32_t sender = 0x0A000009u;  // 10.0.0.9
  int senderDatagrams = 20;
  // Where in the stream the sender's datagrams fall, at random places (a fixed seed) of that part.
  int fromPercent = 50, toPercent = 100;
  // The sender's TTL (100: a suspect one, as the flood's), and whether its datagrams come all in a row
  // at the first of those places, as one burst of a real host's traffic.
  std::uint8_t senderTtl = 100;
  bool senderInARow = false;
};

// Writes the flood to path (a file, or a pipe that a reader holds open) as a classic pcap of raw IPv4:
// UDP datagrams of 24 bytes with TTL 100 (no good TTL), all at one moment, so that no review falls
// before the last. False when a write failed.
bool writeSourceFlood(const std::string& path, const SourceFlood& flood);

}  // namespace kelvane::testing
