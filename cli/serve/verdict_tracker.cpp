// Verdict changes between reviews, and their events.
#include "cli/serve/verdict_tracker.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/address_text.h"
#include "common/json_text.h"

namespace kelvane {

namespace {
// Stands for having no entry in held_: judge() takes it as the previous word of an address it
// cannot find, and drops an entry whose new word equals it.
constexpr std::string_view kUnknown = "unknown";
}

void VerdictTracker::begin() {
  ++review_;
  // The words stay with a count of zero, so the next review finds them again without inserting;
  // lastCounts() leaves the zeros out.
  for (auto& [word, count] : counts_) count = 0;
  judged_ = 0;
}

std::map<std::string, std::uint64_t> VerdictTracker::lastCounts() const {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [word, count] : lastCounts_) {
    if (count != 0) out[word] = count;
  }
  return out;
}

std::optional<VerdictChange> VerdictTracker::judge(const AddressEvidence& evidence,
                                                   std::optional<std::uint32_t> browsers) {
  // The followed logs tell the browsers alone, not the systems they name.
  Verdict verdict =
      judgeAddress(evidence, browsers ? std::optional<LogFacts>(LogFacts{*browsers, 0}) : std::nullopt);
  auto counted = std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == verdict.word; });
  if (counted == counts_.end()) counted = counts_.insert(counts_.end(), {verdict.word, 0});
  ++counted->second;
  ++judged_;
  Held* found = find(evidence.address);
  const std::string previous = found == nullptr ? std::string(kUnknown) : found->word;
  // Stamped ahead of the return for an unchanged word, since end() takes an entry without this
  // review's number as gone.
  if (found != nullptr) found->review = review_;
  if (verdict.word == previous) return std::nullopt;
  if (verdict.word == kUnknown) {
    // found is not null here: an address without an entry has kUnknown as its previous word and
    // has already returned.
    erase(static_cast<std::size_t>(found - held_.data()));
  } else if (found == nullptr) {
    // Growing comes before the probe, so the place found belongs to the grown table. At a size of
    // 1024, the 513th address triggers it (513 * 2 = 1026).
    if ((held_.size() + 1) * 2 > places_.size()) places_.grow();
    places_[places_.probe(evidence.address)] = {evidence.address, static_cast<std::uint32_t>(held_.size() + 1)};
    held_.push_back(Held{evidence.address, verdict.word, review_});
  } else {
    found->word = verdict.word;
  }
  return VerdictChange{evidence.address, previous, std::move(verdict), evidence.datagrams, evidence.suspects};
}

VerdictTracker::Held* VerdictTracker::find(Ipv4 address) {
  // A value of 0 marks an empty slot, hence the places counted from 1. The pointer returned holds
  // only until held_ next grows or loses an entry.
  const KeyTable<Ipv4>::Slot& slot = places_[places_.probe(address)];
  return slot.value == 0 ? nullptr : &held_[slot.value - 1];
}

void VerdictTracker::erase(std::size_t place) {
  // The slot goes first, while held_[place] still has the address to probe for. The last entry
  // then fills the gap: erasing place 2 of 5 moves place 4 there, and its slot's value becomes 3.
  places_.erase(places_.probe(held_[place].address));
  if (place + 1 != held_.size()) {
    held_[place] = std::move(held_.back());
    places_[places_.probe(held_[place].address)].value = static_cast<std::uint32_t>(place + 1);
  }
  held_.pop_back();
}

std::vector<VerdictChange> VerdictTracker::end() {
  std::vector<VerdictChange> gone;
  // Runs backwards because erase() moves the last entry into the freed place: that entry has
  // already been checked, so none is skipped.
  for (std::size_t place = held_.size(); place-- > 0;) {
    if (held_[place].review == review_) continue;
    VerdictChange change;
    change.address = held_[place].address;
    change.previous = held_[place].word;
    change.verdict = judgeAddress(AddressEvidence{}, std::nullopt);
    gone.push_back(std::move(change));
    erase(place);
  }
  std::sort(gone.begin(), gone.end(), [](const VerdictChange& a, const VerdictChange& b) { return a.address < b.address; });
  // Copied, not moved, so that counts_ keeps its words for begin() to zero.
  lastCounts_ = counts_;
  lastJudged_ = judged_;
  return gone;
}

std::string eventLine(const VerdictChange& change, std::int64_t timeNs) {
  using namespace std::string_view_literals;
  std::string out = "{\"time\":\"";
  appendUtcTime(out, timeNs);
  out += "\",\"address\":"sv;
  appendJsonString(out, addressText(change.address));
  out += ",\"verdict\":"sv;
  appendJsonString(out, change.verdict.word);
  out += ",\"previous\":"sv;
  appendJsonString(out, change.previous);
  out += ",\"score\":"sv;
  // Rounds a score of zero or more to two decimals: 0.876 becomes 88.1, is cut to 88 and gives
  // 0.88.
  appendJsonNumber(out, static_cast<double>(static_cast<long long>(change.verdict.score * 100 + 0.5)) / 100);
  out += ",\"reasons\":["sv;
  bool first = true;
  for (const Reason& reason : change.verdict.reasons) {
    out += first ? "{\"word\":"sv : ",{\"word\":"sv;
    first = false;
    appendJsonString(out, reason.word);
    out += ",\"text\":"sv;
    appendJsonString(out, reason.text);
    out += '}';
  }
  out += "],\"machines\":"sv;
  appendJsonNumber(out, std::uint64_t{change.verdict.machines});
  out += ",\"machines_by\":["sv;
  first = true;
  for (const std::string& word : change.verdict.machinesBy) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, word);
  }
  out += "],\"datagrams\":"sv;
  appendJsonNumber(out, std::uint64_t{change.datagrams});
  out += ",\"suspects\":"sv;
  appendJsonNumber(out, std::uint64_t{change.suspects});
  // Neither judge() nor end() sets listed, so it reads false unless the caller has set it.
  out += change.listed ? ",\"listed\":true}"sv : ",\"listed\":false}"sv;
  return out;
}

}  // namespace kelvane
