// Writing report rows.
#include "watch/report.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace kelvane {

namespace {

// Turns one address's evidence and verdict into a row of JSON, TSV or plain text. reportRow is the
// entry point: it passes JSON to jsonRow, which appends to a single string, and builds the pieces
// that TSV and text share before it splits between them. All three formats take their TTL list
// from ttlEntries, so they agree on its order, and their score from the same rounding. The
// functions keep no state between calls. The TSV header and the TSV field list are separate and
// must stay in step, column for column.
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

// Rounds first, so that the text shows the same value as the JSON number: 0.876 becomes 88
// hundredths and prints as 0.88. std::to_chars writes no terminating null, hence the string is
// built from the start and the returned end pointer.
std::string scoreText(double score) {
  char text[32];
  return {text, std::to_chars(text, text + sizeof text, rounded(score), std::chars_format::fixed, 2).ptr};
}

std::string addressOf(const ReportRow& row) {
  return row.address.empty() ? addressText(row.evidence.address) : row.address;
}

// The member pointer chooses which field to collect. std::unique removes only neighbouring
// duplicates, so the sort has to come first; families 128, 64, 128 give 64, 128. The result is
// ascending, unlike the entries, which come by frequency.
std::vector<unsigned> distinctOf(const std::vector<TtlEntry>& entries, unsigned TtlEntry::*field) {
  std::vector<unsigned> values;
  for (const TtlEntry& t : entries) values.push_back(t.*field);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// An empty text means no number has been written yet, which holds because every number adds at
// least one digit. No values give an empty string.
std::string joined(const std::vector<unsigned>& values) {
  std::string text;
  for (const unsigned v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

// Five parts joined by colons: window, MSS, window scale, option layout and DF. An absent part is
// written as a dash so that the others keep their positions. An MSS of 0 counts as absent, while
// the scale has its own marker, kNoScale.
std::string signatureText(const SynSignature& s) {
  std::string text = std::to_string(s.window) + ":" + (s.mss ? std::to_string(s.mss) : "-") + ":" +
                     (s.windowScale == SynSignature::kNoScale ? "-" : std::to_string(s.windowScale)) + ":" +
                     s.layout() + ":" + (s.df ? "DF" : "-");
  return text;
}

// The key is copied without escaping, so it must hold no quote, backslash or control character.
// The comma before it is left to the caller.
void appendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out += key;
  out += "\":";
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

void appendArray(std::string& out, const std::vector<unsigned>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendJsonNumber(out, std::uint64_t{values[i]});
  }
  out.push_back(']');
}

// One object on one line, keys in the documented order, written straight into the line: a report has
// a row for each of up to hundreds of thousands of addresses. Every string of a row is ASCII of the
// tool's own making, yet each goes through the JSON string writer.
std::string jsonRow(const ReportRow& row) {
  const AddressEvidence& e = row.evidence;
  // Built once for the ttls array and for the distinct families and distances further down.
  const std::vector<TtlEntry> ttls = ttlEntries(e);
  std::string out;
  out.reserve(1024);
  const auto number = [&out](std::uint64_t value) { appendJsonNumber(out, value); };
  out += "{\"address\":";
  appendJsonString(out, addressOf(row));
  out += ",\"verdict\":";
  appendJsonString(out, row.verdict.word);
  out += ",\"score\":";
  appendJsonNumber(out, rounded(row.verdict.score));
  out += ",\"reasons\":[";
  for (std::size_t i = 0; i < row.verdict.reasons.size(); ++i) {
    const Reason& r = row.verdict.reasons[i];
    out += i == 0 ? "{\"word\":" : ",{\"word\":";
    appendJsonString(out, r.word);
    out += ",\"text\":";
    appendJsonString(out, r.text);
    out.push_back('}');
  }
  out += "],\"listed\":";
  appendBool(out, row.listed);
  out += ",\"on_link\":";
  appendJsonString(out, onLinkWord(e.onLink));
  out += ",\"datagrams\":";
  number(e.datagrams);
  out += ",\"suspects\":";
  number(e.suspects);
  out += ",\"protocols\":{\"tcp\":";
  number(e.tcp);
  out += ",\"udp\":";
  number(e.udp);
  out += ",\"icmp\":";
  number(e.icmp);
  out += ",\"other\":";
  number(e.otherProtocol);
  out += "},\"ttls\":[";
  for (std::size_t i = 0; i < ttls.size(); ++i) {
    const TtlEntry& t = ttls[i];
    out += i == 0 ? "{\"ttl\":" : ",{\"ttl\":";
    number(t.ttl);
    out += ",\"family\":";
    number(t.family);
    out += ",\"distance\":";
    number(t.distance);
    out += ",\"count\":";
    number(t.count);
    out.push_back('}');
  }
  out += "],\"ttls_uncounted\":";
  number(e.ttlUncounted);
  out += ",\"families\":";
  appendArray(out, distinctOf(ttls, &TtlEntry::family));
  out += ",\"distances\":";
  appendArray(out, distinctOf(ttls, &TtlEntry::distance));
  // Both times share one form. The first pair spells out its type because the list's element type
  // is deduced from it; the second is converted to match.
  for (const auto& [key, ns] : {std::pair<std::string_view, std::int64_t>{"first_seen", e.firstNs}, {"last_seen", e.lastNs}}) {
    out.push_back(',');
    appendKey(out, key);
    // Without a datagram there is no time to report, so null is written instead of a formatted
    // default.
    if (e.datagrams) {
      out.push_back('"');
      appendUtcTime(out, ns);
      out.push_back('"');
    } else {
      out += "null";
    }
  }
  out += ",\"syns\":";
  number(e.syns);
  out += ",\"signatures\":[";
  // signatureCount bounds the read; entries past it are not reported. Signatures that found no
  // room show only through signatures_more.
  for (std::size_t i = 0; i < e.signatureCount; ++i) {
    const SynSignature& s = e.signatures[i];
    out += i == 0 ? "{\"window\":" : ",{\"window\":";
    number(s.window);
    out += ",\"mss\":";
    if (s.mss) {
      number(s.mss);
    } else {
      out += "null";
    }
    out += ",\"window_scale\":";
    if (s.windowScale != SynSignature::kNoScale) {
      number(s.windowScale);
    } else {
      out += "null";
    }
    out += ",\"options\":";
    appendJsonString(out, s.layout());
    out += ",\"df\":";
    appendBool(out, s.df);
    out += ",\"ttl_family\":";
    number(s.family);
    out += ",\"count\":";
    number(s.count);
    out.push_back('}');
  }
  out += "],\"signatures_more\":";
  appendBool(out, e.signaturesOverflow);
  out += ",\"source_ports\":";
  number(e.portCount);
  out += ",\"source_ports_more\":";
  appendBool(out, e.portsOverflow);
  out += ",\"ip_id\":{\"sequential\":";
  number(e.idSequential);
  out += ",\"zero\":";
  number(e.idZero);
  out += ",\"other\":";
  number(e.idOther);
  out += "},\"tcp_clocks\":";
  number(e.sendersByClock());
  // Taken once, so that the advances, jumps and switches below all describe the same run.
  const PortRun run = e.busiestPortRun();
  out += ",\"port_counters\":{\"syns\":";
  number(run.syns());
  out += ",\"advances\":[";
  number(run.advances[0]);
  out.push_back(',');
  number(run.advances[1]);
  out += "],\"jumps\":";
  number(run.jumps);
  out += ",\"switches\":";
  number(run.switches);
  out += "},\"browsers\":";
  // Null says that there were no logs to look in, which differs from a count of 0.
  if (row.browsers) {
    number(*row.browsers);
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

}  // namespace

// ttls and ttlCounts are parallel arrays: index i in both belongs to one TTL. The family and
// distance are not stored but derived from the TTL here.
std::vector<TtlEntry> ttlEntries(const AddressEvidence& e) {
  std::vector<TtlEntry> entries;
  for (std::size_t i = 0; i < AddressEvidence::kTtlSlots; ++i) {
    // A count of 0 marks a slot without a TTL, so its ttls value must not be used.
    if (e.ttlCounts[i] == 0) continue;
    entries.push_back({e.ttls[i], ttlFamily(e.ttls[i]), hopDistance(e.ttls[i]), e.ttlCounts[i]});
  }
  // Most frequent first; equal counts by TTL, highest first.
  std::sort(entries.begin(), entries.end(), [](const TtlEntry& a, const TtlEntry& b) {
    // std::sort does not keep the order of equal elements, so the TTL settles ties and the output
    // is repeatable. TTL 64 five times, 128 five times and 63 nine times come out as 63, 128, 64.
    return a.count != b.count ? a.count > b.count : a.ttl > b.ttl;
  });
  return entries;
}

std::string reportHeader(ReportFormat format) {
  if (format != ReportFormat::kTsv) return {};
  // A new column needs its name here and its value at the same place in reportRow's field list, as
  // nothing checks one against the other.
  return "address\tverdict\tscore\treasons\tlisted\ton_link\tdatagrams\tsuspects\ttcp\tudp\ticmp\tother\tttls\t"
         "families\tdistances\tfirst_seen\tlast_seen\tsyns\tsignatures\tsource_ports\ttcp_clocks\tbrowsers\t"
         "port_counters";
}

std::string reportRow(const ReportRow& row, ReportFormat format) {
  const AddressEvidence& e = row.evidence;
  // Leaves before the joined strings below are built, since jsonRow uses none of them.
  if (format == ReportFormat::kJson) {
    return jsonRow(row);
  }
  const std::vector<TtlEntry> ttls = ttlEntries(e);
  std::string reasons, ttlText, signatures;
  for (const Reason& r : row.verdict.reasons) reasons += (reasons.empty() ? "" : ",") + r.word;
  for (const TtlEntry& t : ttls) {
    // TTL and count as a pair, most frequent first, such as 64:10,63:2.
    ttlText += (ttlText.empty() ? "" : ",") + std::to_string(t.ttl) + ":" + std::to_string(t.count);
  }
  for (std::size_t i = 0; i < e.signatureCount; ++i) {
    // The count follows the signature after an x, so one seen three times with DF set ends in
    // DFx3.
    signatures += (signatures.empty() ? "" : ",") + signatureText(e.signatures[i]) + "x" +
                  std::to_string(e.signatures[i].count);
  }
  // The plus sign says that there were more ports than the number shown.
  const std::string ports = std::to_string(e.portCount) + (e.portsOverflow ? "+" : "");
  // An empty string keeps the TSV column in place; the text format drops the whole line instead.
  const std::string first = e.datagrams ? utcTimeText(e.firstNs) : "";
  const std::string last = e.datagrams ? utcTimeText(e.lastNs) : "";
  const std::string browsers = row.browsers ? std::to_string(*row.browsers) : "";
  if (format == ReportFormat::kTsv) {
    std::string line;
    // The element type of a braced list is deduced, so every entry has to be a std::string; that
    // is why the yes or no words are wrapped explicitly.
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
      // Written after empty fields too, otherwise the later columns would shift to the left.
      line += '\t';
    }
    // Removes the tab after the last field. The list is never empty, so there is always one to
    // remove.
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
  // An address without counted TTLs gets the word none, so the line is present in every block.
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
  // The line break leads here because the block must end without one, and this last line is
  // optional.
  if (row.browsers) text += "\n  browsers in the logs: " + browsers;
  return text;
}

}  // namespace kelvane
