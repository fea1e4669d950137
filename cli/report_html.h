// The report as one HTML page that a person opens from a file: the summary and a plain table written
// here, readable without scripts, and every row as data for the page's own script, which sorts,
// filters, pages and draws each address's detail when it is opened. The page loads nothing from
// anywhere: styles, script and pictures are in it, and its content security policy forbids the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "common/tunables.h"
#include "watch/receive_loop.h"
#include "watch/report.h"

namespace kelvane::cli {

// What was read, for the summary at the top.
struct HtmlSummary {
  std::vector<std::string> captures;      // capture files, in the order read
  std::string interfaceName;              // a live capture's interface, else empty
  std::optional<unsigned> durationSeconds;  // the live capture's --duration
  std::vector<std::string> logs;          // access logs joined
  CaptureCounts counts;                   // of the receive loop
  std::uint64_t logLines = 0;             // lines read from the logs
  // The settings that "listed" and the verdicts were judged with, and what made the page.
  std::string limitText;                  // the bad-TTL limit as given
  std::vector<std::string> goodTtls;      // the good-TTL list's entries; empty: none
  std::vector<std::string> subnets;       // --subnet as CIDR texts; empty: the interface's or learnt
  std::optional<std::string> filter;      // the capture filter, when one was given
  std::string version;                    // the tool's version
  std::int64_t madeNs = 0;                // when the page was made, nanoseconds since the Unix epoch
};

// One browser of an address in the logs: its User-Agent, as an index into HtmlRows::agents, and the
// lines (requests) that showed it.
struct HtmlBrowser {
  std::uint32_t agent = 0;
  std::uint64_t requests = 0;
};

// The rows are asked for by index, in ascending order of address, twice (once for the summary and the
// table, once for the data), so that they are never all held at once.
struct HtmlRows {
  std::size_t count = 0;
  std::function<ReportRow(std::size_t)> at;
  // With logs: the browsers of a row's address, or null.
  std::function<const std::vector<HtmlBrowser>*(const ReportRow&)> browsers;
  // Every User-Agent once: most addresses share their browsers with many others.
  std::vector<std::string> agents;
};

void writeHtmlReport(Output& out, const HtmlSummary& summary, const HtmlRows& rows);

// text as HTML character data or an attribute value, by appendHtmlEscaped (common/text_escape.h): & < >
// " ' as references; valid UTF-8 kept, every other byte read as Latin-1 (as the JSON writer reads it);
// control characters but tab, LF and CR as U+FFFD.
std::string htmlText(std::string_view text);

// A JSON text made safe inside a <script> element: < > & and U+2028, U+2029 as \u escapes, which only
// strings can hold, so the meaning of the JSON is unchanged and no text can end the element.
std::string scriptSafeJson(std::string_view json);

}  // namespace kelvane::cli
