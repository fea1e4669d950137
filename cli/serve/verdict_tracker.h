// The verdict of every address from one review to the next, and the changes between them: what the
// service writes as events and counts as metrics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "watch/evidence.h"
#include "watch/key_table.h"
#include "watch/verdict.h"

namespace kelvane {

// One address's verdict changed between two reviews.
struct VerdictChange {
  Ipv4 address = 0;
  std::string previous;  // the verdict word of the review before ("unknown" for an address new to it)
  Verdict verdict;
  std::uint32_t datagrams = 0;  // of the window, as judged
  std::uint32_t suspects = 0;
  bool listed = false;  // more suspects than the limit: the address watch would list
};

// An address that was never judged counts as "unknown", so an address's first verdict other than
// unknown is a change, and a spoofed source that sends one datagram, which stays unknown, is none:
// a flood of them writes no events and holds no entries here. An address whose evidence left the
// window is judged unknown at the end of the review that no longer finds it.
class VerdictTracker {
 public:
  // Begins a review.
  void begin();
  // Judges one address's evidence of the window (each address once a review); browsers: its
  // browsers in the logs, when logs are followed. Returns the change, when its word changed.
  std::optional<VerdictChange> judge(const AddressEvidence& evidence, std::optional<std::uint32_t> browsers);
  // Ends the review: the addresses held at the review before that this one did not judge, now
  // unknown, are forgotten and returned as changes, in ascending order of address.
  std::vector<VerdictChange> end();

  // The addresses of the last review by verdict word (unknown included), and how many it judged.
  std::map<std::string, std::uint64_t> lastCounts() const;
  std::uint64_t lastJudged() const noexcept { return lastJudged_; }

 private:
  struct Held {
    Ipv4 address = 0;
    std::string word;
    std::uint64_t review = 0;  // the last review that judged it
  };
  Held* find(Ipv4 address);
  void erase(std::size_t place);
  // The addresses whose verdict is not unknown, and of each its place in held_ plus 1: one probe of
  // a flat table a judgement, where every address of the window is judged again and again.
  std::vector<Held> held_;
  KeyTable<Ipv4> places_{1024};
  std::uint64_t review_ = 0;
  // Of each word judged (in order of first use), the addresses: a few words, compared one by one.
  std::vector<std::pair<std::string, std::uint64_t>> counts_, lastCounts_;
  std::uint64_t judged_ = 0, lastJudged_ = 0;
};

// The event of a change as one JSON object on one line (no line break): time (RFC 3339, UTC, the
// review's moment), address, verdict, previous, score (two decimals), reasons ({word, text}), the
// machines the evidence proves at least and the words that prove them (as report's machines and
// machines_by), datagrams and suspects of the window, and whether those are more than the limit
// (listed).
std::string eventLine(const VerdictChange& change, std::int64_t timeNs);

}  // namespace kelvane
