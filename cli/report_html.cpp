// Writing the HTML report. Every text that came from outside (file and interface names, the reasons'
// figures, User-Agents) goes through htmlText or, in the data, jsonString and scriptSafeJson: none can
// become markup or script.
#include "cli/report_html.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "cli/record_format.h"
#include "common/address_text.h"
#include "common/text_escape.h"
#include "common/tunables.h"

namespace kelvane::cli {

namespace html_page {
// Turns the report's rows into one self-contained HTML page by walking them twice through rows.at.
// The first walk gathers what the head of the page needs before any row is written: counts per
// verdict, the time span and which rows score highest. Those rows are made again for a static
// table, and the second walk writes every row as JSON for the page's script. Rows refer to
// verdicts, reason texts and browsers by number, so the lists they point into must keep their
// order. The text grows in one string, which is handed to Output in pieces.
extern const char* const kStyle;
extern const char* const kScript;
}  // namespace html_page

namespace {

// The verdict words in the order the data numbers them, with what each says, for the legend.
std::size_t verdictIndex(const std::string& word) {
  const std::vector<VerdictWord>& words = verdictWords();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].word == word) return i;
  }
  // A word not in the list counts as the last verdict, so the result can index perVerdict without
  // a check. This needs a list that is not empty.
  return words.size() - 1;
}

// Scores as two decimals, as the other formats write them.
std::string scoreText(double score) {
  char text[16];
  // Rounds halves up before printing, since printf alone may round an exact half to even: 0.125
  // becomes 13 hundredths and prints 0.13. The first walk's sort uses the same rounding, so the
  // order agrees with the figures shown.
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(static_cast<long long>(score * 100 + 0.5)) / 100);
  return text;
}

// Rounds toward minus infinity for a positive b, where plain division rounds toward zero. With a =
// -1 and b = 1000, (-1 - 1000 + 1) / 1000 gives -1, not 0, so a time before the epoch falls in the
// right second or millisecond.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : (a - b + 1) / b; }

// A capture time to the second, as the table shows it (the page's script writes the same).
std::string secondText(std::int64_t ns) {
  // The fraction of a second is dropped, not rounded. gmtime_r fills the caller's own parts, so no
  // static buffer is shared between threads.
  const std::time_t t = static_cast<std::time_t>(floorDiv(ns, 1'000'000'000));
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string count(std::uint64_t n) {
  // Thousands separated by a thin space, for reading.
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A space goes in wherever the digits still to come are a multiple of three: 1234567 gets one
    // before the 2 and one before the 5. The test of i keeps 123456 from starting with one.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += "\u2009";
    out += digits[i];
  }
  return out;
}

std::string durationText(std::int64_t ns) {
  const std::int64_t s = ns / 1'000'000'000;
  char text[48];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ns) / 1e9);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  } else {
    // The unit below the smaller one shown is cut off: 3725 s gives 1 h and 62 % 60 = 2 min, and
    // the last 5 s are left out.
    std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  }
  return text;
}

// What the sort needs of a row. Whole rows are not kept between the walks; rows.at makes the row
// again from its index.
struct Brief {
  std::size_t index;  // the rows come in ascending order of address: the index is that order
  double score;
};

// The row's address as text: an IPv6 row names its source or prefix itself.
std::string rowAddress(const ReportRow& row) {
  return row.address.empty() ? addressText(row.evidence.address) : row.address;
}

void tableHead(std::string& page, bool logs) {
  page += "<table id=\"addresses\"><thead><tr>";
  // The order here must match the cells staticRow writes, and both leave out the browsers column
  // when there are no logs, or headings and cells would shift apart.
  const std::vector<std::pair<std::string_view, std::string_view>> columns = {
      {"address", "Address"}, {"verdict", "Verdict"},      {"score", "Score"},         {"datagrams", "Datagrams"},
      {"suspects", "Suspect"}, {"browsers", "Browsers"},   {"first", "First seen (UTC)"}, {"last", "Last seen (UTC)"},
      {"reasons", "Reasons"}};
  for (const auto& [key, title] : columns) {
    if (key == "browsers" && !logs) continue;
    page += "<th data-key=\"";
    page += key;
    page += "\">";
    page += title;
    page += "</th>";
  }
  page += "</tr></thead>\n<tbody>\n";
}

std::string staticRow(const ReportRow& row, bool logs) {
  const AddressEvidence& e = row.evidence;
  const std::string& word = row.verdict.word;
  std::string tr = "<tr><td class=\"address\">" + htmlText(rowAddress(row)) + "</td><td><span class=\"verdict v-" +
                   htmlText(word) + "\">" + htmlText(word) + "</span></td><td class=\"num\">" +
                   scoreText(row.verdict.score) + "</td><td class=\"num\">" + std::to_string(e.datagrams) +
                   "</td><td class=\"num\">" + std::to_string(e.suspects) + "</td>";
  // With logs, a row without a browser count still gets its cell, left empty, so that the later
  // cells stay under their headings.
  if (logs) tr += "<td class=\"num\">" + (row.browsers ? std::to_string(*row.browsers) : std::string()) + "</td>";
  // A row known from the logs alone has no datagrams, so its times mean nothing and a dash stands
  // in for them.
  tr += "<td class=\"time\">" + (e.datagrams ? secondText(e.firstNs) : std::string("\u2013")) + "</td>";
  tr += "<td class=\"time\">" + (e.datagrams ? secondText(e.lastNs) : std::string("\u2013")) + "</td><td class=\"reasons\">";
  for (const Reason& r : row.verdict.reasons) {
    tr += "<div><b>" + htmlText(r.word) + "</b>: " + htmlText(r.text) + "</div>";
  }
  tr += "</td></tr>";
  return tr;
}

// Texts that many rows share (the reasons' sentences), each written once into the data.
class TextTable {
 public:
  std::uint32_t indexOf(const std::string& text) {
    // A new text takes the number of texts held so far as its index; one already held keeps its
    // own. Texts A, B, A give 0, 1, 0.
    const auto [at, added] = indices_.emplace(text, static_cast<std::uint32_t>(texts_.size()));
    if (added) texts_.push_back(&at->first);
    return at->second;
  }
  // The pointers lead into the table's own map, so they hold only as long as the table does.
  const std::vector<const std::string*>& texts() const noexcept { return texts_; }

 private:
  std::unordered_map<std::string, std::uint32_t> indices_;
  std::vector<const std::string*> texts_;  // in the order of their indices; the map's keys never move
};

// One row of the data: an array, its fields in the order the page's script reads them.
std::string dataRow(const ReportRow& row, const std::vector<HtmlBrowser>* browsers, TextTable& texts) {
  const AddressEvidence& e = row.evidence;
  const auto ms = [](std::int64_t ns) { return std::to_string(floorDiv(ns, 1'000'000)); };
  // The fields have no names, so a field added or moved here shifts all later ones and the script
  // must change with it. The link state is 0 for on the link, 1 for not and 2 for unknown. The
  // browser count is null when the row has none, and both times are null without datagrams, which
  // keeps them apart from a real 0.
  std::string j = "[" + jsonString(rowAddress(row)) + "," + std::to_string(verdictIndex(row.verdict.word)) + "," +
                  scoreText(row.verdict.score) + "," + (row.listed ? "1" : "0") + "," +
                  std::to_string(static_cast<int>(e.onLink == OnLink::kYes ? 0 : e.onLink == OnLink::kNo ? 1 : 2)) +
                  "," + std::to_string(e.datagrams) + "," + std::to_string(e.suspects) + "," +
                  (row.browsers ? std::to_string(*row.browsers) : std::string("null")) + "," +
                  (e.datagrams ? ms(e.firstNs) : std::string("null")) + "," +
                  (e.datagrams ? ms(e.lastNs) : std::string("null")) + ",[";
  for (std::size_t i = 0; i < row.verdict.reasons.size(); ++i) {
    const Reason& r = row.verdict.reasons[i];
    // Each reason is a pair of its word and the index of its sentence. This call is what fills the
    // text table.
    j += (i ? ",[" : "[") + jsonString(r.word) + "," + std::to_string(texts.indexOf(r.text)) + "]";
  }
  j += "],[";
  const std::vector<TtlEntry> ttls = ttlEntries(e);
  for (std::size_t i = 0; i < ttls.size(); ++i) {
    j += (i ? ",[" : "[") + std::to_string(ttls[i].ttl) + "," + std::to_string(ttls[i].family) + "," +
         std::to_string(ttls[i].distance) + "," + std::to_string(ttls[i].count) + "]";
  }
  // The timeline's array starts with its scale, so the slots begin at its second element and an
  // empty timeline still holds one number.
  j += "]," + std::to_string(e.ttlUncounted) + ",[" + std::to_string(e.timelineScale);
  // The timeline up to its last slot that counted something.
  std::size_t used = e.timeline.size();
  while (used > 0 && e.timeline[used - 1] == 0) --used;
  // Zeros between counted slots stay, since a slot's place tells its time: 4, 0, 2, 0, 0 is
  // written as 4, 0, 2.
  for (std::size_t i = 0; i < used; ++i) {
    j += ',';
    j += std::to_string(e.timeline[i]);
  }
  j += "],[" + std::to_string(e.tcp) + "," + std::to_string(e.udp) + "," + std::to_string(e.icmp) + "," +
       std::to_string(e.otherProtocol) + "]," + std::to_string(e.syns) + ",[";
  // A null browsers list is tested before its size is read, and leaves an empty array so that the
  // fields after it keep their places.
  for (std::size_t i = 0; browsers && i < browsers->size(); ++i) {
    const HtmlBrowser& b = (*browsers)[i];
    j += (i ? ",[" : "[") + std::to_string(b.agent) + "," + std::to_string(b.requests) + "]";
  }
  j += "],[";
  j += std::to_string(row.verdict.machines);
  j += ",[";
  for (std::size_t i = 0; i < row.verdict.machinesBy.size(); ++i) {
    if (i != 0) j += ',';
    j += jsonString(row.verdict.machinesBy[i]);
  }
  j += "]],";
  j += scoreText(row.verdict.confidence);
  j += ']';
  return j;
}

void appendRow(std::string& page, Output& out) {
  // The page is handed out in pieces, so that 100,000 rows are never held as one text.
  if (page.size() > kHtmlPieceBytes) {
    if (page.back() == '\n') page.pop_back();  // Output ends each piece with one
    out.line(page);
    page.clear();
  }
}

}  // namespace

std::string htmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendHtmlEscaped(out, text);
  return out;
}

std::string scriptSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are three bytes in UTF-8, E2 80 A8 and E2 80 A9, which older JavaScript
      // takes for line ends inside a string. Two bytes are skipped here and the loop steps over
      // the third.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void writeHtmlReport(Output& out, const HtmlSummary& summary, const HtmlRows& rows) {
  const bool logs = !summary.logs.empty();
  const std::vector<VerdictWord>& verdicts = verdictWords();
  // The first walk: the counts per verdict, the time span and the order of the rows written as HTML.
  std::vector<std::uint64_t> perVerdict(verdicts.size());
  std::vector<Brief> briefs;
  briefs.reserve(rows.count);
  std::int64_t firstNs = 0, lastNs = 0;
  bool anyTraffic = false;
  for (std::size_t i = 0; i < rows.count; ++i) {
    const ReportRow row = rows.at(i);
    ++perVerdict[verdictIndex(row.verdict.word)];
    briefs.push_back({i, row.verdict.score});
    // Rows from the logs alone count toward their verdict and may be shown, but their unset times
    // must not pull the span's start down to zero.
    if (row.evidence.datagrams == 0) continue;
    // The first row with traffic sets both ends; starting from the initial 0 would make the
    // minimum stay 0.
    firstNs = anyTraffic ? std::min(firstNs, row.evidence.firstNs) : row.evidence.firstNs;
    lastNs = anyTraffic ? std::max(lastNs, row.evidence.lastNs) : row.evidence.lastNs;
    anyTraffic = true;
  }
  const std::size_t shown = std::min(kHtmlStaticRows, briefs.size());
  // Only the first shown entries are put in order, which costs less than a full sort; the order of
  // the rest is unspecified and nothing below reads it.
  std::partial_sort(briefs.begin(), briefs.begin() + static_cast<std::ptrdiff_t>(shown), briefs.end(),
                    [](const Brief& a, const Brief& b) {
                      // Scores compare as whole hundredths: 0.501 and 0.499 both become 50, look
                      // equal in the table and so fall back to the order of address.
                      const long long sa = static_cast<long long>(a.score * 100 + 0.5);
                      const long long sb = static_cast<long long>(b.score * 100 + 0.5);
                      return sa != sb ? sa > sb : a.index < b.index;
                    });

  // The icon with an empty data: address keeps browsers from asking for a favicon.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      // Nothing may be loaded: only the page's own style and script run, pictures only as data.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<link rel=\"icon\" href=\"data:,\">\n<title>Kelvane report</title>\n<style>";
  page += html_page::kStyle;
  page += "</style></head>\n<body>\n<header><h1>Evidence per address</h1></header>\n<section id=\"summary\"><dl>\n";
  page += "<dt>Capture</dt><dd>";
  // An interface name marks a live capture; without one, the list of captures is shown.
  if (!summary.interfaceName.empty()) {
    page += "live on interface <code>" + htmlText(summary.interfaceName) + "</code>";
    if (summary.durationSeconds) page += " for " + std::to_string(*summary.durationSeconds) + " s";
  } else {
    for (std::size_t i = 0; i < summary.captures.size(); ++i) {
      page += (i ? ", <code>" : "<code>") + htmlText(summary.captures[i]) + "</code>";
    }
  }
  page += "</dd>\n";
  if (logs) {
    page += "<dt>Access logs</dt><dd>";
    for (std::size_t i = 0; i < summary.logs.size(); ++i) {
      page += (i ? ", <code>" : "<code>") + htmlText(summary.logs[i]) + "</code>";
    }
    page += "</dd>\n";
  }
  page += "<dt>Time span</dt><dd id=\"span\">";
  page += anyTraffic ? secondText(firstNs) + " to " + secondText(lastNs) + " UTC (" + durationText(lastNs - firstNs) + ")"
                     : std::string("no datagram");
  page += "</dd>\n<dt>Datagrams</dt><dd id=\"datagrams\">" + count(summary.counts.datagrams) + " (" +
          count(summary.counts.suspects) + " suspect";
  if (summary.counts.tooLong) page += ", " + count(summary.counts.tooLong) + " skipped as too long";
  page += ")</dd>\n";
  if (logs) page += "<dt>Log lines</dt><dd id=\"lines\">" + count(summary.logLines) + "</dd>\n";
  page += "<dt>Addresses</dt><dd id=\"address-count\">" + count(rows.count) + "</dd>\n";
  page += "<dt>Bad-TTL limit</dt><dd id=\"limit\">" + htmlText(summary.limitText) + "</dd>\n";
  page += "<dt>Good TTLs</dt><dd id=\"good-ttls\">";
  for (std::size_t i = 0; i < summary.goodTtls.size(); ++i) page += (i ? ", " : "") + htmlText(summary.goodTtls[i]);
  if (summary.goodTtls.empty()) page += "none";
  page += "</dd>\n<dt>Subnets</dt><dd id=\"subnets\">";
  for (std::size_t i = 0; i < summary.subnets.size(); ++i) {
    page += (i ? ", <code>" : "<code>") + htmlText(summary.subnets[i]) + "</code>";
  }
  if (summary.subnets.empty()) {
    page += summary.interfaceName.empty() ? "learnt from the capture's Ethernet addresses and ARP frames"
                                          : "the interface's own";
  }
  page += "</dd>\n<dt>Capture filter</dt><dd id=\"filter\">";
  page += summary.filter ? "<code>" + htmlText(*summary.filter) + "</code>" : std::string("none");
  page += "</dd>\n<dt>Made</dt><dd id=\"made\">" + secondText(summary.madeNs) + " UTC by kelvane-cli " +
          htmlText(summary.version) + "</dd>\n</dl>\n";
  page += "<table id=\"verdicts\"><thead><tr><th>Verdict</th><th>Addresses</th><th>Meaning</th></tr></thead><tbody>\n";
  // A verdict that no address got keeps its row, with a count of 0.
  for (std::size_t v = 0; v < verdicts.size(); ++v) {
    page += "<tr data-verdict=\"" + std::string(verdicts[v].word) + "\"><td><span class=\"verdict v-" +
            std::string(verdicts[v].word) + "\">" + std::string(verdicts[v].word) + "</span></td><td class=\"num\">" +
            std::to_string(perVerdict[v]) + "</td><td>" + std::string(verdicts[v].meaning) + "</td></tr>\n";
  }
  page += "</tbody></table>\n</section>\n<section id=\"list\">\n<div id=\"controls\"></div>\n";
  tableHead(page, logs);
  for (std::size_t k = 0; k < shown; ++k) {
    // Makes the row anew from its index, so rows.at must give the same row each time it is asked.
    page += staticRow(rows.at(briefs[k].index), logs);
    page += '\n';
    appendRow(page, out);
  }
  page += "</tbody></table>\n";
  if (shown < rows.count) {
    page += "<p id=\"static-note\">The " + count(shown) + " addresses of the highest score of " + count(rows.count) +
            "; with scripts on, the page shows them all, sorted and filtered as asked.</p>\n";
  }
  // The JSON type makes the browser keep this element as plain data and not run it.
  page += "</section>\n<script type=\"application/json\" id=\"kelvane-data\">\n{\"verdicts\":[";
  // This order is the one verdictIndex counts in, so a row's verdict number is a position in this
  // list.
  for (std::size_t v = 0; v < verdicts.size(); ++v) page += (v ? ",\"" : "\"") + std::string(verdicts[v].word) + "\"";
  page += "],\"interval_ms\":" + std::to_string(kReviewIntervalMs) + ",\"logs\":" + (logs ? "true" : "false") +
          ",\"labels\":{";
  // The detail's chart texts, as the window's evidence dialog shows them.
  for (const auto& [key, text] : {std::pair<std::string_view, std::string_view>{"ttl_title", kDetailTtlTitle},
                                  {"ttl_empty", kDetailTtlEmpty},
                                  {"timeline_title", kDetailTimelineTitle},
                                  {"timeline_empty", kDetailTimelineEmpty}}) {
    // The comma is chosen by key, so ttl_title has to stay the first label.
    page += (key == "ttl_title" ? "\"" : ",\"") + std::string(key) + "\":" + scriptSafeJson(jsonString(text));
  }
  page += "},\"rows\":[\n";
  // The second walk: every row as data, in ascending order of address; then the shared texts.
  TextTable texts;
  for (std::size_t i = 0; i < rows.count; ++i) {
    const ReportRow row = rows.at(i);
    // Browsers are looked up only with logs and a lookup function at hand; otherwise null gives
    // the row an empty list.
    page += scriptSafeJson(dataRow(row, logs && rows.browsers ? rows.browsers(row) : nullptr, texts));
    // JSON allows no comma after the last element.
    page += i + 1 < rows.count ? ",\n" : "\n";
    appendRow(page, out);
  }
  page += "],\n\"texts\":[";
  // The texts can follow only now, since the table is complete once the last row has been written.
  for (std::size_t i = 0; i < texts.texts().size(); ++i) {
    page += (i ? ",\n" : "\n") + scriptSafeJson(jsonString(*texts.texts()[i]));
    appendRow(page, out);
  }
  page += "],\n\"agents\":[";
  // A browser entry in a row holds a position in this list, so the agents go out in the order they
  // were given.
  for (std::size_t i = 0; i < rows.agents.size(); ++i) {
    page += (i ? ",\n" : "\n") + scriptSafeJson(jsonString(rows.agents[i]));
    appendRow(page, out);
  }
  // The script comes after the data, so the data element is already in the document when the
  // script runs.
  page += "]}\n</script>\n<script>";
  page += html_page::kScript;
  page += "</script>\n</body></html>";
  // Hands out whatever is left since the last piece; flushing is left to the caller.
  out.line(page);
}

}  // namespace kelvane::cli
