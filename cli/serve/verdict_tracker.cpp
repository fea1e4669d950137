// Verdict changes between reviews, and their events.
#include "cli/serve/verdict_tracker.h"

#include <string_view>
#include <utility>

#include "common/address_text.h"
#include "common/json_text.h"

namespace kelvane {

namespace {
constexpr std::string_view kUnknown = "unknown";
}

void VerdictTracker::begin() {
  ++review_;
  counts_.clear();
  judged_ = 0;
}

std::optional<VerdictChange> VerdictTracker::judge(const AddressEvidence& evidence,
                                                   std::optional<std::uint32_t> browsers) {
  // The followed logs tell the browsers alone, not the systems they name.
  Verdict verdict =
      judgeAddress(evidence, browsers ? std::optional<LogFacts>(LogFacts{*browsers, 0}) : std::nullopt);
  ++counts_[verdict.word];
  ++judged_;
  const auto found = held_.find(evidence.address);
  const std::string previous = found == held_.end() ? std::string(kUnknown) : found->second.word;
  if (found != held_.end()) found->second.review = review_;
  if (verdict.word == previous) return std::nullopt;
  if (verdict.word == kUnknown) {
    held_.erase(found);
  } else if (found == held_.end()) {
    held_.emplace(evidence.address, Held{verdict.word, review_});
  } else {
    found->second.word = verdict.word;
  }
  return VerdictChange{evidence.address, previous, std::move(verdict), evidence.datagrams, evidence.suspects};
}

std::vector<VerdictChange> VerdictTracker::end() {
  std::vector<VerdictChange> gone;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.review == review_) {
      ++it;
      continue;
    }
    VerdictChange change;
    change.address = it->first;
    change.previous = it->second.word;
    change.verdict = judgeAddress(AddressEvidence{}, std::nullopt);
    gone.push_back(std::move(change));
    it = held_.erase(it);
  }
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
  out += '}';
  return out;
}

}  // namespace kelvane
