// The report of the evidence: one row per source address with its verdict, written as JSON Lines,
// TSV or text. The field names and meanings are a contract, documented in docs/report.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "watch/evidence.h"
#include "watch/verdict.h"

namespace kelvane {

// What only flow records tell of an address (report --flows): its flows, and the most distinct source
// ports it used toward one destination (address and port), exact up to a bound, then more.
struct FlowRowFacts {
  std::uint32_t flows = 0;
  std::uint32_t portsToOneDestination = 0;
  bool portsMore = false;
};

struct ReportRow {
  AddressEvidence evidence;
  // The row's address text; "" for the IPv4 text of evidence.address. An IPv6 row names its source
  // or prefix here, its evidence.address being only the number it was filed under.
  std::string address;
  Verdict verdict;
  bool listed = false;                    // the Possible NATs verdict lists it
  std::optional<std::uint32_t> browsers;  // distinct User-Agent values in the logs; none without logs
  std::optional<FlowRowFacts> flows;      // from flow records only; JSON and text show it
  std::uint8_t agentSystems = 0;          // the systems its User-Agents name (LogFacts::systems)
};

enum class ReportFormat { kJson, kTsv, kText };

// The TSV header line (without LF); "" for the other formats.
std::string reportHeader(ReportFormat format);

// One row: a JSON object on one line, a TSV line, or a text block of several lines; no final LF.
std::string reportRow(const ReportRow& row, ReportFormat format);
// The same appended to out, whose room is kept from row to row.
void appendReportRow(std::string& out, const ReportRow& row, ReportFormat format);

// A TTL counted for an address: the initial TTL it comes from, the hops between, and its datagrams.
struct TtlEntry {
  unsigned ttl, family, distance, count;
};

// The TTLs counted for the address, most frequent first; equal counts by TTL, highest first.
std::vector<TtlEntry> ttlEntries(const AddressEvidence& e);

// A verdict word and what it says, for a person: the HTML report's legend, the window's dialog.
struct VerdictWord {
  std::string_view word;
  std::string_view meaning;
};
// Every verdict word, in the order the reports list and number them.
const std::vector<VerdictWord>& verdictWords();
// What word says; "" for a word not in verdictWords().
std::string_view verdictMeaning(std::string_view word);

// One address's evidence as a person reads it, each text made here: the window's evidence dialog
// draws it, and its titles and figures are those of the HTML report's detail of the address.
struct DetailBar {
  std::uint64_t value = 0;
  unsigned family = 0;  // the TTL family that colours the bar; 0 for other TTLs and the timeline
  std::string label;    // the first line under the bar
  std::string label2;   // the second line under it, or ""
  std::string tip;      // the bar's figure in a sentence
};

// The charts' titles and what each says without bars, for the window's dialog and, through the page's
// data, the HTML report's script. The timeline's title has %s for the seconds of one of its slots.
inline constexpr std::string_view kDetailTtlTitle = "Datagrams by TTL (below: initial TTL \u2212 hops)";
inline constexpr std::string_view kDetailTtlEmpty = "No datagram with a TTL to count.";
inline constexpr std::string_view kDetailTimelineTitle = "Suspect datagrams per %s s";
inline constexpr std::string_view kDetailTimelineEmpty = "No suspect datagram.";

struct DetailChart {
  std::string title;
  std::string empty;  // said in place of the bars when there are none
  std::vector<DetailBar> bars;
};

struct EvidenceDetail {
  std::string address;
  std::string verdict;  // the word
  std::string meaning;  // what the word says, or ""
  std::string score;    // two decimals
  std::vector<Reason> reasons;
  std::vector<std::pair<std::string, std::string>> figures;  // name and value, in the order shown
  DetailChart ttls;      // datagrams per TTL, by initial TTL and then hops; other TTLs last
  DetailChart timeline;  // suspect datagrams per slot of the timeline, from the first datagram
};

// The detail of row; reviewIntervalMs is the length of a review interval, the timeline's unit.
EvidenceDetail evidenceDetail(const ReportRow& row, std::int64_t reviewIntervalMs);

}  // namespace kelvane
