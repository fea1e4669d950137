// Inputs for the tests of partial results: random logs and captures, and random places to split them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cli/tests/fixtures.h"

namespace kelvane::cli::testing {

// Lines of a log that the parts' seams must not change: addresses that differ only in case or share
// beginnings, browsers in several spellings, lines without a blank or a quote, "=" in the address,
// empty lines, CR LF breaks and bytes that are no UTF-8.
inline std::vector<std::string> randomLogLines(unsigned seed, std::size_t count) {
  static const std::vector<std::string> kAddresses = {"10.0.0.1", "10.0.0.12", "10.0.0.2", "host-A", "HOST-a",
                                                      "a=b",      "10.1.1.1",  "",         "\xe9t\xe9"};
  static const std::vector<std::string> kAgents = {"Mozilla/5.0 (X11)", "mozilla/5.0 (x11)", "MOZILLA/5.0 (X11)",
                                                   "curl/8.0",          "Curl/8.0",          "-",
                                                   "UA=with=equals",    "caf\xc3\xa9",       "caf\xe9",
                                                   "tab\there",         "back\\slash",       ""};
  std::mt19937 random(seed);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& address = kAddresses[random() % kAddresses.size()];
    const std::string& agent = kAgents[random() % kAgents.size()];
    switch (random() % 12) {
      case 0: lines.push_back(""); break;                        // the empty address and key
      case 1: lines.push_back(address + "-no-blank"); break;     // no blank: the empty address
      case 2: lines.push_back(address + " no quote at all"); break;
      default: lines.push_back(combinedLogLine(address, agent));
    }
  }
  return lines;
}

inline std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text += lines[i] + (i % 3 == 0 ? "\r\n" : "\n");
  return text;
}

// Two to five parts at random line boundaries (a part may be empty).
inline std::vector<std::size_t> randomCuts(std::mt19937& random, std::size_t count) {
  const std::size_t parts = 2 + random() % 4;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < parts; ++i) cuts.push_back(random() % (count + 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(count);
  return cuts;
}

// Frames from a few sources with good and bad TTLs, over seconds of capture time.
inline std::vector<Frame> randomFrames(unsigned seed, std::size_t count, double seconds) {
  static const std::vector<std::string> kSources = {"10.0.0.1", "10.0.0.2", "10.0.0.10", "10.0.0.12",
                                                    "192.168.1.7", "172.16.0.1", "10.0.0.100"};
  static const std::uint8_t kTtls[] = {64, 128, 63, 100, 127, 255, 1};
  std::mt19937 random(seed);
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < count; ++i) {
    Frame frame;
    frame.seconds = seconds * static_cast<double>(i) / static_cast<double>(count);
    // Skewed, so that some sources cross the limits and some stay below.
    frame.source = kSources[std::min<std::size_t>(random() % 8, random() % 8) % kSources.size()];
    frame.ttl = kTtls[random() % std::size(kTtls)];
    frame.protocol = random() % 5 == 0 ? kTcp : kUdp;
    frames.push_back(frame);
  }
  return frames;
}

}  // namespace kelvane::cli::testing
