// Writing report rows.
#include "watch/report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "common/messages.h"

namespace kelvane {

namespace {

using namespace std::string_view_literals;

// Writes what is known of one address in several forms: a JSON object, a TSV line, a text block,
// or an EvidenceDetail with figures and charts. The public functions take a ReportRow, read its
// evidence and verdict, and hand the pieces to small text helpers, many of them shared so that the
// forms agree. JSON is appended straight to the caller's string, while the other forms are
// assembled from separate strings. TTL slots first pass through ttlEntries, whose result feeds the
// lists, the distinct families and distances, and the TTL chart. Nothing here changes the row, and
// the only lasting state is the constant table of verdict words.
const char* onLinkWord(OnLink onLink) {
  switch (onLink) {
    case OnLink::kYes: return "yes";
    case OnLink::kNo: return "no";
    case OnLink::kUnknown: break;
  }
  // Reached by kUnknown through its break and by a value outside the enumerators, so a word comes
  // back in either case.
  return "unknown";
}

// Two decimals, as a number.
double rounded(double score) { return static_cast<double>(static_cast<long long>(score * 100 + 0.5)) / 100; }

// Rounds through rounded() before formatting, so the text agrees with the number in the JSON. A
// score of 0.125 becomes 13 hundredths and prints as "0.13"; to_chars alone would settle that
// exact tie on the even digit and print "0.12". The string ends at the returned pointer, as
// to_chars writes no terminating zero.
std::string scoreText(double score) {
  char text[32];
  return {text, std::to_chars(text, text + sizeof text, rounded(score), std::chars_format::fixed, 2).ptr};
}

// A text in the row wins over the number in the evidence. appendJsonRow makes the same choice
// itself, with a stack buffer in place of this string, so a change of the rule belongs in both.
std::string addressOf(const ReportRow& row) {
  return row.address.empty() ? addressText(row.evidence.address) : row.address;
}

// The distinct values of a field of the TTL entries (at most one a slot), in ascending order.
struct Distinct {
  std::array<unsigned, AddressEvidence::kTtlSlots> values{};
  std::size_t count = 0;
  const unsigned* begin() const noexcept { return values.data(); }
  // Ends after the filled part, not after the array, so a range-for never sees the unused zeros.
  const unsigned* end() const noexcept { return values.data() + count; }
};

// An insertion sort that drops duplicates; the member pointer picks the field, family or distance.
// Families met as 128, 64, 128 come out as 64, 128.
Distinct distinctOf(const std::vector<TtlEntry>& entries, unsigned TtlEntry::*field) {
  Distinct d;
  for (const TtlEntry& t : entries) {
    const unsigned value = t.*field;
    std::size_t at = 0;
    while (at < d.count && d.values[at] < value) ++at;
    // The index is compared with count first, so a leftover slot is never taken for an equal
    // value. The test for a full array keeps the shift below from writing past its end.
    if ((at < d.count && d.values[at] == value) || d.count == d.values.size()) continue;
    // Moves from the top down, so that no value is overwritten before it has been copied. Putting
    // 128 into {64, 255} gives at = 1: 255 moves to slot 2, then 128 takes slot 1.
    for (std::size_t i = d.count; i > at; --i) d.values[i] = d.values[i - 1];
    d.values[at] = value;
    ++d.count;
  }
  return d;
}

std::string joined(const Distinct& values) {
  std::string text;
  for (const unsigned v : values) {
    if (!text.empty()) text += ',';
    text += std::to_string(v);
  }
  return text;
}

// Five parts joined by colons: window, MSS, window scale, option layout and DF. A part that is
// absent is written "-", so the positions stay fixed. An MSS of 0 counts as absent, but a scale of
// 0 is printed as 0, since only kNoScale means that there was none.
std::string signatureText(const SynSignature& s) {
  std::string text = std::to_string(s.window) + ":" + (s.mss ? std::to_string(s.mss) : "-") + ":" +
                     (s.windowScale == SynSignature::kNoScale ? "-" : std::to_string(s.windowScale)) + ":" +
                     s.layout() + ":" + (s.df ? "DF" : "-");
  return text;
}

// The TTLs as the text form lists them: "63 x40 (family 64, 1 hops), ...", or "none".
std::string ttlListText(const std::vector<TtlEntry>& ttls) {
  std::string line;
  for (const TtlEntry& t : ttls) {
    line += (line.empty() ? "" : ", ") + std::to_string(t.ttl) + " x" + std::to_string(t.count) + " (family " +
            std::to_string(t.family) + ", " + std::to_string(t.distance) + " hops)";
  }
  return line.empty() ? std::string("none") : line;
}

// Each signature is followed directly by "x" and its count, as in "...:DFx12". With no signatures
// the result is empty, which the text form and the detail test to leave out their "signatures"
// phrase.
std::string signaturesText(const AddressEvidence& e) {
  std::string signatures;
  // Only the first signatureCount slots are filled in, so the loop stops there and not at the
  // array's end.
  for (std::size_t i = 0; i < e.signatureCount; ++i) {
    if (!signatures.empty()) signatures += ',';
    signatures += signatureText(e.signatures[i]) + "x" + std::to_string(e.signatures[i].count);
  }
  return signatures;
}

// The plus sign says that there were more ports than the number counts: "12" is the full count,
// "12+" is not.
std::string portsText(const AddressEvidence& e) { return std::to_string(e.portCount) + (e.portsOverflow ? "+" : ""); }

// Takes a run already chosen, so that its four counters come from the same one. The TSV line
// writes the same four in the same order, parted by slashes.
std::string portCountersText(const PortRun& run) {
  return std::to_string(run.advances[0]) + " and " + std::to_string(run.advances[1]) + " advances, " +
         std::to_string(run.jumps) + " jumps, " + std::to_string(run.switches) + " switches";
}

std::string ipIdText(const AddressEvidence& e) {
  return std::to_string(e.idSequential) + " sequential, " + std::to_string(e.idZero) + " zero, " +
         std::to_string(e.idOther) + " other steps";
}

// The key goes out unescaped, so it must be a plain name without quotes, backslashes or control
// characters. The comma before it is the caller's job.
void appendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out += key;
  out += "\":"sv;
}

void appendBool(std::string& out, bool value) { out += value ? "true"sv : "false"sv; }

// The words of the systems of a LogFacts::systems mask, in the order of StackSystem.
std::vector<std::string_view> systemWords(std::uint8_t systems) {
  std::vector<std::string_view> words;
  // Starts at 1, so bit 0 never yields a word. This is why callers test agentSystems > 1 before
  // writing "of": a mask of 0 or 1 has nothing to name, while a mask of 6 names systems 1 and 2.
  for (unsigned s = 1; s < kStackSystems; ++s) {
    // The shift binds tighter than the &, so this tests bit s of the mask.
    if ((systems >> s & 1u) != 0) words.push_back(stackSystemWord(static_cast<StackSystem>(s)));
  }
  return words;
}

std::string commaJoined(const std::vector<std::string_view>& words) {
  std::string text;
  for (const std::string_view word : words) {
    if (!text.empty()) text += ',';
    text += word;
  }
  return text;
}

// Gives views and not strings of their own, so the result is for use while the verdict lives; the
// callers here consume it within the same expression.
std::vector<std::string_view> machineWords(const Verdict& v) { return {v.machinesBy.begin(), v.machinesBy.end()}; }

void appendWords(std::string& out, const std::vector<std::string_view>& words) {
  out.push_back('[');
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The index decides on the comma, because out already holds the start of the row and its being
    // empty or not says nothing about this array.
    if (i != 0) out.push_back(',');
    appendJsonString(out, words[i]);
  }
  out.push_back(']');
}

void appendArray(std::string& out, const Distinct& values) {
  out.push_back('[');
  for (const unsigned* v = values.begin(); v != values.end(); ++v) {
    if (v != values.begin()) out.push_back(',');
    // Widened explicitly because appendJsonNumber is also called with doubles, and this value is
    // to go out as an integer.
    appendJsonNumber(out, std::uint64_t{*v});
  }
  out.push_back(']');
}

// One object on one line, keys in the documented order, written straight into the line: a report has
// a row for each of up to hundreds of thousands of addresses. Every string of a row is ASCII of the
// tool's own making, yet each goes through the JSON string writer. Appended to out.
void appendJsonRow(std::string& out, const ReportRow& row) {
  const AddressEvidence& e = row.evidence;
  // Collected once, for the ttls array and for the distinct families and distances after it.
  const std::vector<TtlEntry> ttls = ttlEntries(e);
  // Brings counters of different widths to one integer type before they are written.
  const auto number = [&out](std::uint64_t value) { appendJsonNumber(out, value); };
  out += "{\"address\":"sv;
  if (row.address.empty()) {
    char text[kAddressTextCapacity];  // the IPv4 text without a string of its own
    // The return value is the length of the text, which bounds the view without relying on a
    // terminating zero.
    appendJsonString(out, std::string_view(text, writeAddressText(e.address, text)));
  } else {
    appendJsonString(out, row.address);
  }
  out += ",\"verdict\":"sv;
  appendJsonString(out, row.verdict.word);
  out += ",\"score\":"sv;
  appendJsonNumber(out, rounded(row.verdict.score));
  out += ",\"reasons\":["sv;
  for (std::size_t i = 0; i < row.verdict.reasons.size(); ++i) {
    const Reason& r = row.verdict.reasons[i];
    out += i == 0 ? "{\"word\":"sv : ",{\"word\":"sv;
    appendJsonString(out, r.word);
    out += ",\"text\":"sv;
    appendJsonString(out, r.text);
    out.push_back('}');
  }
  out += "],\"listed\":"sv;
  appendBool(out, row.listed);
  out += ",\"on_link\":"sv;
  appendJsonString(out, onLinkWord(e.onLink));
  out += ",\"datagrams\":"sv;
  number(e.datagrams);
  out += ",\"suspects\":"sv;
  number(e.suspects);
  out += ",\"protocols\":{\"tcp\":"sv;
  number(e.tcp);
  out += ",\"udp\":"sv;
  number(e.udp);
  out += ",\"icmp\":"sv;
  number(e.icmp);
  out += ",\"other\":"sv;
  number(e.otherProtocol);
  out += "},\"ttls\":["sv;
  for (std::size_t i = 0; i < ttls.size(); ++i) {
    const TtlEntry& t = ttls[i];
    out += i == 0 ? "{\"ttl\":"sv : ",{\"ttl\":"sv;
    number(t.ttl);
    out += ",\"family\":"sv;
    number(t.family);
    out += ",\"distance\":"sv;
    number(t.distance);
    out += ",\"count\":"sv;
    number(t.count);
    out.push_back('}');
  }
  out += "],\"ttls_uncounted\":"sv;
  number(e.ttlUncounted);
  out += ",\"families\":"sv;
  appendArray(out, distinctOf(ttls, &TtlEntry::family));
  out += ",\"distances\":"sv;
  appendArray(out, distinctOf(ttls, &TtlEntry::distance));
  // Naming the pair type on the first element fixes the type of the list, so the second can be a
  // bare braced pair.
  for (const auto& [key, ns] : {std::pair<std::string_view, std::int64_t>{"first_seen", e.firstNs}, {"last_seen", e.lastNs}}) {
    out.push_back(',');
    appendKey(out, key);
    // Without a datagram there is no first or last time, so null is written in place of a time
    // made from an unset number.
    if (e.datagrams) {
      out.push_back('"');
      appendUtcTime(out, ns);
      out.push_back('"');
    } else {
      out += "null"sv;
    }
  }
  out += ",\"syns\":"sv;
  number(e.syns);
  out += ",\"signatures\":["sv;
  for (std::size_t i = 0; i < e.signatureCount; ++i) {
    const SynSignature& s = e.signatures[i];
    out += i == 0 ? "{\"window\":"sv : ",{\"window\":"sv;
    number(s.window);
    out += ",\"mss\":"sv;
    // Zero stands for a SYN that gave no MSS, and becomes null so that a reader does not take it
    // for a size.
    if (s.mss) {
      number(s.mss);
    } else {
      out += "null"sv;
    }
    out += ",\"window_scale\":"sv;
    // Compared with kNoScale and not with zero, since a window scale of 0 is a valid option value
    // and must stay apart from a missing option.
    if (s.windowScale != SynSignature::kNoScale) {
      number(s.windowScale);
    } else {
      out += "null"sv;
    }
    out += ",\"options\":"sv;
    appendJsonString(out, s.layout());
    out += ",\"df\":"sv;
    appendBool(out, s.df);
    out += ",\"ttl_family\":"sv;
    number(s.family);
    out += ",\"count\":"sv;
    number(s.count);
    out += ",\"system\":"sv;
    // The system is not stored with the signature; it is worked out from the option layout each
    // time. A layout that points to no known system gives null.
    const StackSystem system = stackOfLayout(s.layout()).system;
    if (system == StackSystem::kUnknown) {
      out += "null"sv;
    } else {
      appendJsonString(out, stackSystemWord(system));
    }
    out.push_back('}');
  }
  out += "],\"signatures_more\":"sv;
  appendBool(out, e.signaturesOverflow);
  out += ",\"source_ports\":"sv;
  number(e.portCount);
  out += ",\"source_ports_more\":"sv;
  appendBool(out, e.portsOverflow);
  out += ",\"ip_id\":{\"sequential\":"sv;
  number(e.idSequential);
  out += ",\"zero\":"sv;
  number(e.idZero);
  out += ",\"other\":"sv;
  number(e.idOther);
  out += "},\"tcp_clocks\":"sv;
  number(e.sendersByClock());
  // Kept in a local so that the SYN count, advances, jumps and switches all describe the same run.
  const PortRun run = e.busiestPortRun();
  out += ",\"port_counters\":{\"syns\":"sv;
  number(run.syns());
  out += ",\"advances\":["sv;
  number(run.advances[0]);
  out.push_back(',');
  number(run.advances[1]);
  out += "],\"jumps\":"sv;
  number(run.jumps);
  out += ",\"switches\":"sv;
  number(run.switches);
  out += "},\"browsers\":"sv;
  // null means that there were no logs to count from, which differs from a count of 0.
  if (row.browsers) {
    number(*row.browsers);
  } else {
    out += "null"sv;
  }
  out += ",\"machines\":"sv;
  number(row.verdict.machines);
  out += ",\"machines_by\":"sv;
  appendWords(out, machineWords(row.verdict));
  out += ",\"agent_systems\":"sv;
  // Hangs on browsers and not on the mask: null says that there were no logs, while an empty array
  // says that the logs named no system.
  if (row.browsers) {
    appendWords(out, systemWords(row.agentSystems));
  } else {
    out += "null"sv;
  }
  out += ",\"confidence\":"sv;
  appendJsonNumber(out, rounded(row.verdict.confidence));
  // Without flow records these three keys are left out altogether, unlike browsers, whose key
  // stays with null.
  if (row.flows) {
    out += ",\"flows\":"sv;
    number(row.flows->flows);
    out += ",\"ports_per_destination\":"sv;
    number(row.flows->portsToOneDestination);
    out += ",\"ports_per_destination_more\":"sv;
    appendBool(out, row.flows->portsMore);
  }
  out.push_back('}');
}

}  // namespace

std::vector<TtlEntry> ttlEntries(const AddressEvidence& e) {
  std::vector<TtlEntry> entries;
  for (std::size_t i = 0; i < AddressEvidence::kTtlSlots; ++i) {
    // A count of zero marks a slot with nothing in it. It is skipped and does not end the loop, so
    // no order or packing of the slots is assumed.
    if (e.ttlCounts[i] == 0) continue;
    // Family and distance are derived from the TTL here: 63 gives family 64 and distance 1.
    entries.push_back({e.ttls[i], ttlFamily(e.ttls[i]), hopDistance(e.ttls[i]), e.ttlCounts[i]});
  }
  // Most frequent first; equal counts by TTL, highest first.
  std::sort(entries.begin(), entries.end(), [](const TtlEntry& a, const TtlEntry& b) {
    // The second key makes the order of equal counts definite; std::sort alone promises none, and
    // the same evidence could then list differently.
    return a.count != b.count ? a.count > b.count : a.ttl > b.ttl;
  });
  return entries;
}

std::string reportHeader(ReportFormat format) {
  if (format != ReportFormat::kTsv) return {};
  // The 27 names stand in the order of the field list in reportRow. Nothing checks the two against
  // each other, so a column added, moved or removed here needs the same change there.
  return "address\tverdict\tscore\treasons\tlisted\ton_link\tdatagrams\tsuspects\ttcp\tudp\ticmp\tother\tttls\t"
         "families\tdistances\tfirst_seen\tlast_seen\tsyns\tsignatures\tsource_ports\ttcp_clocks\tbrowsers\t"
         "port_counters\tmachines\tmachines_by\tagent_systems\tconfidence";
}

void appendReportRow(std::string& out, const ReportRow& row, ReportFormat format) {
  if (format == ReportFormat::kJson) {
    // JSON goes straight into out, without a temporary string for each row; the other formats
    // build their row first and then copy it.
    appendJsonRow(out, row);
  } else {
    out += reportRow(row, format);
  }
}

std::string reportRow(const ReportRow& row, ReportFormat format) {
  const AddressEvidence& e = row.evidence;
  if (format == ReportFormat::kJson) {
    std::string out;
    // A starting size that spares the first few reallocations, not a limit; a longer row still
    // grows the string.
    out.reserve(1024);
    appendJsonRow(out, row);
    return out;
  }
  const std::vector<TtlEntry> ttls = ttlEntries(e);
  std::string reasons, ttlText;
  // Only the words, joined by commas, for the TSV column. The text form walks the reasons again to
  // add their explanations.
  for (const Reason& r : row.verdict.reasons) reasons += (reasons.empty() ? "" : ",") + r.word;
  for (const TtlEntry& t : ttls) {
    if (!ttlText.empty()) ttlText += ',';
    // TTL and count joined by a colon, most frequent first, as in "63:40,127:5".
    ttlText += std::to_string(t.ttl) + ":" + std::to_string(t.count);
  }
  const std::string signatures = signaturesText(e);
  const std::string ports = portsText(e);
  // Empty when nothing was counted: the TSV column then stays in place without a value, and the
  // text form drops its line.
  const std::string first = e.datagrams ? utcTimeText(e.firstNs) : "";
  const std::string last = e.datagrams ? utcTimeText(e.lastNs) : "";
  const std::string browsers = row.browsers ? std::to_string(*row.browsers) : "";
  if (format == ReportFormat::kTsv) {
    std::string line;
    // The fields follow the columns of reportHeader. They are written without quoting or escaping,
    // so a new field must hold no tab or line feed. An empty field still gets its tab, which keeps
    // the later columns in place.
    for (const std::string& field :
         {addressOf(row), row.verdict.word, scoreText(row.verdict.score), reasons,
          std::string(row.listed ? "yes" : "no"), std::string(onLinkWord(e.onLink)), std::to_string(e.datagrams),
          std::to_string(e.suspects), std::to_string(e.tcp), std::to_string(e.udp), std::to_string(e.icmp),
          std::to_string(e.otherProtocol), ttlText, joined(distinctOf(ttls, &TtlEntry::family)),
          joined(distinctOf(ttls, &TtlEntry::distance)), first, last, std::to_string(e.syns), signatures, ports,
          std::to_string(e.sendersByClock()), browsers,
          std::to_string(e.busiestPortRun().advances[0]) + "/" + std::to_string(e.busiestPortRun().advances[1]) + "/" +
              std::to_string(e.busiestPortRun().jumps) + "/" + std::to_string(e.busiestPortRun().switches),
          std::to_string(row.verdict.machines), commaJoined(machineWords(row.verdict)),
          commaJoined(systemWords(row.agentSystems)), scoreText(row.verdict.confidence)}) {
      line += field;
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
  text += "  TTLs: " + ttlListText(ttls) + "\n";
  if (e.datagrams) text += "  first seen: " + first + ", last seen: " + last + "\n";
  text += "  TCP SYNs: " + std::to_string(e.syns) + (signatures.empty() ? "" : ", signatures " + signatures) + "\n";
  text += "  source ports: " + ports + ", TCP timestamp clocks: " + std::to_string(e.sendersByClock()) +
          ", SYN port counters: " + portCountersText(e.busiestPortRun()) + "\n";
  // No line feed here: from this point each optional or further line brings its own "\n" in front,
  // so the block ends without one whichever parts are present.
  text += "  IP IDs: " + ipIdText(e);
  if (row.browsers) {
    text += "\n  browsers in the logs: " + browsers;
    // Added only when a bit above bit 0 is set, as systemWords would otherwise return nothing and
    // leave "of" hanging.
    if (row.agentSystems > 1) text += ", of " + commaJoined(systemWords(row.agentSystems));
  }
  text += "\n  machines at least: " + std::to_string(row.verdict.machines);
  if (!row.verdict.machinesBy.empty()) text += " (by " + commaJoined(machineWords(row.verdict)) + ")";
  text += "\n  confidence in the verdict: " + scoreText(row.verdict.confidence);
  if (row.flows) {
    text += "\n  flows: " + std::to_string(row.flows->flows) + ", source ports toward one destination: " +
            std::to_string(row.flows->portsToOneDestination) + (row.flows->portsMore ? "+" : "");
  }
  return text;
}

namespace {

// A capture time to the millisecond, as the HTML report's detail writes it: 2026-12-18 20:06:49.123 UTC.
std::string millisecondText(std::int64_t ns) {
  // Rounds down for times before 1970 too, where plain division would go toward zero: -1 ns
  // becomes (-1 - 999999) / 1000000 = -1 ms, not 0.
  const std::int64_t ms = ns >= 0 ? ns / 1'000'000 : (ns - 999'999) / 1'000'000;
  // Rounded down in the same way, so that the milliseconds left over stay within 0 to 999. For ms
  // = -1 the second is -1 and the remainder -1 + 1000 = 999, which prints as 23:59:59.999.
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm parts{};
  // Fills the local parts, where gmtime would use a buffer shared by its callers.
  gmtime_r(&seconds, &parts);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(ms - static_cast<std::int64_t>(seconds) * 1000));
  return text;
}

// Only exactly 1 takes the singular, so zero reads "0 hops".
std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Seconds as the page's script prints a number: 5, 20, 2.5.
std::string secondsText(double seconds) {
  char text[32];
  // %g drops trailing zeros and keeps six significant digits, so whole seconds print without a
  // decimal point.
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

DetailChart ttlChart(const AddressEvidence& e) {
  DetailChart chart{std::string(kDetailTtlTitle), std::string(kDetailTtlEmpty), {}};
  std::vector<TtlEntry> ttls = ttlEntries(e);
  // By initial TTL, then by hops: each system's bars side by side, nearest first.
  std::sort(ttls.begin(), ttls.end(), [](const TtlEntry& a, const TtlEntry& b) {
    // Replaces the order by frequency that ttlEntries gives. TTLs 127, 60 and 63 come out as 63,
    // 60, 127: family 64 with 1 and 4 hops, then family 128 with 1.
    return a.family != b.family ? a.family < b.family : a.distance < b.distance;
  });
  for (const TtlEntry& t : ttls) {
    // The two label lines for TTL 63 read "TTL 63" and "64 −1", a small sum that gives the TTL
    // back.
    chart.bars.push_back({t.count, t.family, "TTL " + std::to_string(t.ttl),
                          std::to_string(t.family) + " \u2212" + std::to_string(t.distance),
                          plural(t.count, "datagram", "datagrams") + " with TTL " + std::to_string(t.ttl) +
                              ": initial TTL " + std::to_string(t.family) + ", " +
                              plural(t.distance, "hop", "hops")});
  }
  // Datagrams whose TTL got no entry of its own share one bar after the sorted ones. Its family 0
  // keeps it apart from the families.
  if (e.ttlUncounted > 0) {
    chart.bars.push_back({e.ttlUncounted, 0, "other", "TTLs",
                          plural(e.ttlUncounted, "datagram", "datagrams") + " with further TTLs"});
  }
  return chart;
}

DetailChart timelineChart(const AddressEvidence& e, std::int64_t reviewIntervalMs) {
  // One slot covers the review interval times two to the power of timelineScale, in seconds: 5000
  // ms with scale 2 gives 5000 * 4 / 1000 = 20. The scale has to stay below the bit width of
  // unsigned for the shift to be defined.
  const double width = static_cast<double>(reviewIntervalMs) * static_cast<double>(1u << e.timelineScale) / 1000;
  DetailChart chart{msg::format(kDetailTimelineTitle, secondsText(width)), std::string(kDetailTimelineEmpty), {}};
  // Up to the last slot that counted something, as the page's data holds it.
  std::size_t used = e.timeline.size();
  while (used > 0 && e.timeline[used - 1] == 0) --used;
  // Empty slots between filled ones keep their bars of value 0, since a bar's place is its time;
  // just the empty tail is cut. With no filled slot there are no bars, and the chart's empty text
  // applies.
  for (std::size_t i = 0; i < used; ++i) {
    // The slot's start, counted from the first datagram: with a width of 20, slot 3 runs from 60 s
    // to 80 s.
    const double from = width * static_cast<double>(i);
    chart.bars.push_back({e.timeline[i], 0, "+" + secondsText(from) + " s", "",
                          plural(e.timeline[i], "suspect datagram", "suspect datagrams") + " from " +
                              secondsText(from) + " s to " + secondsText(from + width) +
                              " s after the first datagram"});
  }
  return chart;
}

}  // namespace

const std::vector<VerdictWord>& verdictWords() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The views point at string literals.
  static const std::vector<VerdictWord> words = {
      {"nat", "more machines behind the address"},
      {"proxy", "several browsers in the logs, one sender in the traffic"},
      {"reused", "machines one after the other, never at once: an address handed over"},
      {"plain", "one machine, sending with its system's initial TTL"},
      {"routed", "reached through routers: its distance is expected"},
      {"gear", "network gear: initial TTL 255 alone"},
      {"unknown", "too little or too mixed to judge"},
  };
  return words;
}

std::string_view verdictMeaning(std::string_view word) {
  for (const VerdictWord& w : verdictWords()) {
    // The match is exact and case-sensitive. The view returned points at a literal, so it outlives
    // the word passed in.
    if (w.word == word) return w.meaning;
  }
  return {};
}

EvidenceDetail evidenceDetail(const ReportRow& row, std::int64_t reviewIntervalMs) {
  const AddressEvidence& e = row.evidence;
  EvidenceDetail d;
  d.address = addressOf(row);
  // The verdict and the score are set before the figures, because the first figure is put together
  // from d.verdict and d.score.
  d.verdict = row.verdict.word;
  d.meaning = std::string(verdictMeaning(row.verdict.word));
  d.score = scoreText(row.verdict.score);
  d.reasons = row.verdict.reasons;
  const std::string signatures = signaturesText(e);
  // The list's order is the order shown. These entries are present for every address, with a dash
  // for the times when no datagram was counted.
  d.figures = {
      {"verdict", d.verdict + " (score " + d.score + ", confidence " + scoreText(row.verdict.confidence) + ")"},
      {"machines at least", std::to_string(row.verdict.machines) +
                                (row.verdict.machinesBy.empty()
                                     ? std::string()
                                     : " (by " + commaJoined(machineWords(row.verdict)) + ")")},
      {"listed as a possible NAT", row.listed ? "yes" : "no"},
      {"on-link", onLinkWord(e.onLink)},
      {"datagrams", std::to_string(e.datagrams) + " (TCP " + std::to_string(e.tcp) + ", UDP " + std::to_string(e.udp) +
                        ", ICMP " + std::to_string(e.icmp) + ", other " + std::to_string(e.otherProtocol) + ")"},
      {"suspect", std::to_string(e.suspects)},
      {"TCP SYNs", std::to_string(e.syns) + (signatures.empty() ? "" : ", signatures " + signatures)},
      {"first seen", e.datagrams ? millisecondText(e.firstNs) : "\u2013"},
      {"last seen", e.datagrams ? millisecondText(e.lastNs) : "\u2013"},
      {"TTLs", ttlListText(ttlEntries(e))},
      {"source ports", portsText(e)},
      {"TCP timestamp clocks", std::to_string(e.sendersByClock())},
      {"SYN port counters", portCountersText(e.busiestPortRun())},
      {"IP IDs", ipIdText(e)},
  };
  // Added after the fixed figures and only when there were logs, so a row without them has no such
  // line instead of an empty or zero one.
  if (row.browsers) {
    d.figures.emplace_back("browsers in the logs", std::to_string(*row.browsers) +
                                                       (row.agentSystems > 1
                                                            ? ", of " + commaJoined(systemWords(row.agentSystems))
                                                            : std::string()));
  }
  d.ttls = ttlChart(e);
  d.timeline = timelineChart(e, reviewIntervalMs);
  return d;
}

}  // namespace kelvane
