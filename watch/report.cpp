// Writing report rows. JSON goes through nlohmann's writer, which escapes every string as JSON wants
// (User-Agent values and texts of any bytes; invalid UTF-8 is replaced, never passed on).
#include "watch/report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace kelvane {

namespace {

using Json = nlohmann::ordered_json;

const char* onLinkWord(OnLink onLink) {
  switch (onLink) {
    case OnLink::kYes: return "yes";
    case OnLink::kNo: return "no";
    case OnLink::kUnknown: break;
  }
  return "unknown";
}

// Two decimals, as a number.
double rounded(double score) { return static_cast<double>(static_cast<long long>(score * 100 + 0.5)) / 100; }

std::string scoreText(double score) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", rounded(score));
  return text;
}

std::vector<unsigned> distinctOf(const std::vector<TtlEntry>& entries, unsigned TtlEntry::*field) {
  std::vector<unsigned> values;
  for (const TtlEntry& t : entries) values.push_back(t.*field);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::string joined(const std::vector<unsigned>& values) {
  std::string text;
  for (const unsigned v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

std::string signatureText(const SynSignature& s) {
  std::string text = std::to_string(s.window) + ":" + (s.mss ? std::to_string(s.mss) : "-") + ":" +
                     (s.windowScale == SynSignature::kNoScale ? "-" : std::to_string(s.windowScale)) + ":" +
                     s.layout() + ":" + (s.df ? "DF" : "-");
  return text;
}

std::string addressOf(const ReportRow& row) {
  return row.address.empty() ? addressText(row.evidence.address) : row.address;
}

Json toJson(const ReportRow& row) {
  const AddressEvidence& e = row.evidence;
  const std::vector<TtlEntry> ttls = ttlEntries(e);
  Json j;
  j["address"] = addressOf(row);
  j["verdict"] = row.verdict.word;
  j["score"] = rounded(row.verdict.score);
  Json reasons = Json::array();
  for (const Reason& r : row.verdict.reasons) reasons.push_back({{"word", r.word}, {"text", r.text}});
  j["reasons"] = reasons;
  j["listed"] = row.listed;
  j["on_link"] = onLinkWord(e.onLink);
  j["datagrams"] = e.datagrams;
  j["suspects"] = e.suspects;
  j["protocols"] = {{"tcp", e.tcp}, {"udp", e.udp}, {"icmp", e.icmp}, {"other", e.otherProtocol}};
  Json ttlList = Json::array();
  for (const TtlEntry& t : ttls) {
    ttlList.push_back({{"ttl", t.ttl}, {"family", t.family}, {"distance", t.distance}, {"count", t.count}});
  }
  j["ttls"] = ttlList;
  j["ttls_uncounted"] = e.ttlUncounted;
  j["families"] = distinctOf(ttls, &TtlEntry::family);
  j["distances"] = distinctOf(ttls, &TtlEntry::distance);
  j["first_seen"] = e.datagrams ? Json(utcTimeText(e.firstNs)) : Json(nullptr);
  j["last_seen"] = e.datagrams ? Json(utcTimeText(e.lastNs)) : Json(nullptr);
  j["syns"] = e.syns;
  Json signatures = Json::array();
  for (std::size_t i = 0; i < e.signatureCount; ++i) {
    const SynSignature& s = e.signatures[i];
    signatures.push_back({{"window", s.window},
                          {"mss", s.mss ? Json(s.mss) : Json(nullptr)},
                          {"window_scale", s.windowScale == SynSignature::kNoScale ? Json(nullptr) : Json(s.windowScale)},
                          {"options", s.layout()},
                          {"df", s.df},
                          {"ttl_family", s.family},
                          {"count", s.count}});
  }
  j["signatures"] = signatures;
  j["signatures_more"] = e.signaturesOverflow;
  j["source_ports"] = e.portCount;
  j["source_ports_more"] = e.portsOverflow;
  j["ip_id"] = {{"sequential", e.idSequential}, {"zero", e.idZero}, {"other", e.idOther}};
  j["tcp_clocks"] = e.sendersByClock();
  const PortRun run = e.busiestPortRun();
  j["port_counters"] = {{"syns", run.syns()}, {"advances", {run.advances[0], run.advances[1]}}, {"jumps", run.jumps}, {"switches", run.switches}};
  j["browsers"] = row.browsers ? Json(*row.browsers) : Json(nullptr);
  return j;
}

}  // namespace

std::vector<TtlEntry> ttlEntries(const AddressEvidence& e) {
  std::vector<TtlEntry> entries;
  for (std::size_t i = 0; i < AddressEvidence::kTtlSlots; ++i) {
    if (e.ttlCounts[i] == 0) continue;
    entries.push_back({e.ttls[i], ttlFamily(e.ttls[i]), hopDistance(e.ttls[i]), e.ttlCounts[i]});
  }
  // Most frequent first; equal counts by TTL, highest first.
  std::sort(entries.begin(), entries.end(), [](const TtlEntry& a, const TtlEntry& b) {
    return a.count != b.count ? a.count > b.count : a.ttl > b.ttl;
  });
  return entries;
}

std::string utcTimeText(std::int64_t ns) {
  const std::int64_t seconds = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  const std::int64_t fraction = ns - seconds * 1'000'000'000;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<long long>(fraction));
  return text;
}

std::string reportHeader(ReportFormat format) {
  if (format != ReportFormat::kTsv) return {};
  return "address\tverdict\tscore\treasons\tlisted\ton_link\tdatagrams\tsuspects\ttcp\tudp\ticmp\tother\tttls\t"
         "families\tdistances\tfirst_seen\tlast_seen\tsyns\tsignatures\tsource_ports\ttcp_clocks\tbrowsers\t"
         "port_counters";
}

std::string reportRow(const ReportRow& row, ReportFormat format) {
  const AddressEvidence& e = row.evidence;
  if (format == ReportFormat::kJson) {
    return toJson(row).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const std::vector<TtlEntry> ttls = ttlEntries(e);
  std::string reasons, ttlText, signatures;
  for (const Reason& r : row.verdict.reasons) reasons += (reasons.empty() ? "" : ",") + r.word;
  for (const TtlEntry& t : ttls) {
    ttlText += (ttlText.empty() ? "" : ",") + std::to_string(t.ttl) + ":" + std::to_string(t.count);
  }
  for (std::size_t i = 0; i < e.signatureCount; ++i) {
    signatures += (signatures.empty() ? "" : ",") + signatureText(e.signatures[i]) + "x" +
                  std::to_string(e.signatures[i].count);
  }
  const std::string ports = std::to_string(e.portCount) + (e.portsOverflow ? "+" : "");
  const std::string first = e.datagrams ? utcTimeText(e.firstNs) : "";
  const std::string last = e.datagrams ? utcTimeText(e.lastNs) : "";
  const std::string browsers = row.browsers ? std::to_string(*row.browsers) : "";
  if (format == ReportFormat::kTsv) {
    std::string line;
    for (const std::string& field :
         {addressOf(row), row.verdict.word, scoreText(row.verdict.score), reasons,
          std::string(row.listed ? "yes" : "no"), std::string(onLinkWord(e.onLink)), std::to_string(e.datagrams),
          std::to_string(e.suspects), std::to_string(e.tcp), std::to_string(e.udp), std::to_string(e.icmp),
          std::to_string(e.otherProtocol), ttlText, joined(distinctOf(ttls, &TtlEntry::family)),
          joined(distinctOf(ttls, &TtlEntry::distance)), first, last, std::to_string(e.syns), signatures, ports,
          std::to_string(e.sendersByClock()), browsers,
          std::to_string(e.busiestPortRun().advances[0]) + "/" + std::to_string(e.busiestPortRun().advances[1]) + "/" +
              std::to_string(e.busiestPortRun().jumps) + "/" + std::to_string(e.busiestPortRun().switches)}) {
      line += field;
      line += '\t';
    }
    line.pop_back();
    return line;
  }
  // Text: a block for a person.
  std::string text = addressOf(row) + ": " + row.verdict.word + " (score " + scoreText(row.verdict.score) + ")\n";
  for (const Reason& r : row.verdict.reasons) text += "  " + r.word + ": " + r.text + "\n";
  text += "  listed as a possible NAT: " + std::string(row.listed ? "yes" : "no") + "\n";
  text += "  on-link: " + std::string(onLinkWord(e.onLink)) + "\n";
  text += "  datagrams: " + std::to_string(e.datagrams) + ", suspect: " + std::to_string(e.suspects) +
          " (TCP " + std::to_string(e.tcp) + ", UDP " + std::to_string(e.udp) + ", ICMP " + std::to_string(e.icmp) +
          ", other " + std::to_string(e.otherProtocol) + ")\n";
  std::string ttlLine;
  for (const TtlEntry& t : ttls) {
    ttlLine += (ttlLine.empty() ? "" : ", ") + std::to_string(t.ttl) + " x" + std::to_string(t.count) + " (family " +
               std::to_string(t.family) + ", " + std::to_string(t.distance) + " hops)";
  }
  text += "  TTLs: " + (ttlLine.empty() ? std::string("none") : ttlLine) + "\n";
  if (e.datagrams) text += "  first seen: " + first + ", last seen: " + last + "\n";
  text += "  TCP SYNs: " + std::to_string(e.syns) + (signatures.empty() ? "" : ", signatures " + signatures) + "\n";
  text += "  source ports: " + ports + ", TCP timestamp clocks: " + std::to_string(e.sendersByClock()) +
          ", SYN port counters: " + std::to_string(e.busiestPortRun().advances[0]) + " and " +
          std::to_string(e.busiestPortRun().advances[1]) + " advances, " +
          std::to_string(e.busiestPortRun().jumps) + " jumps, " + std::to_string(e.busiestPortRun().switches) +
          " switches\n";
  text += "  IP IDs: " + std::to_string(e.idSequential) + " sequential, " + std::to_string(e.idZero) + " zero, " +
          std::to_string(e.idOther) + " other steps";
  if (row.browsers) text += "\n  browsers in the logs: " + browsers;
  return text;
}

}  // namespace kelvane
