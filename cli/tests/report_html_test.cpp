// report --format html: the escaping of every text from outside, the rows written as HTML and as
// data, and the page opened in headless Chromium (report_html_browser.py drives it and says what a
// user saw; this file judges that against the JSON report of the same input).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli/report_html.h"
#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;
using Json = nlohmann::json;

constexpr const char* kHostile = "<script>alert(1)</script>";

TEST(ReportHtml, EscapesTextForMarkupAndForScript) {
  struct Case {
    std::string in, html, script;
  };
  const std::vector<Case> cases = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;", "\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"},
      {"a&b \"q\" 'q'", "a&amp;b &quot;q&quot; &#39;q&#39;", "a\\u0026b \"q\" 'q'"},
      {"<!-- x -->", "&lt;!-- x --&gt;", "\\u003c!-- x --\\u003e"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", "line\xE2\x80\xA8sep\xE2\x80\xA9", "line\\u2028sep\\u2029"},
      {"caf\xE9", "caf\xC3\xA9", "caf\xE9"},  // Latin-1 in markup; scriptSafeJson leaves bytes to jsonString
      {"\x01\x7F", "\xEF\xBF\xBD\xEF\xBF\xBD", "\x01\x7F"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(htmlText(c.in), c.html) << c.in;
    EXPECT_EQ(scriptSafeJson(c.in), c.script) << c.in;
  }
}

// 10.0.0.1 twelve suspect UDP datagrams, 10.0.0.2 six plain TCP ones and three browsers in the log
// (one of them hostile, with two requests), 10.0.0.3 two families 1 hop away, in turn, in two bursts 12 s apart,
// 10.0.0.4 gear; 10.0.0.77 only in the log, with a browser of bytes that are no UTF-8.
std::vector<Frame> pageFrames() {
  std::vector<Frame> frames;
  auto add = [&](const char* source, std::uint8_t ttl, std::vector<double> times, std::uint8_t protocol = kUdp) {
    for (const double t : times) frames.push_back({t, source, ttl, protocol});
  };
  add("10.0.0.1", 63, {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5});
  add("10.0.0.2", 64, {0.2, 1.2, 2.2, 3.2, 4.2, 5.2}, kTcp);
  add("10.0.0.3", 127, {0.1, 2.1, 12.1, 14.1});
  add("10.0.0.3", 63, {1.1, 3.1, 13.1, 16.1});
  add("10.0.0.4", 255, {0.3, 0.6, 0.9, 1.2, 1.5});
  std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.seconds < b.seconds; });
  return frames;
}

struct Inputs {
  TempDir dir;
  std::string pcap, log;
  Inputs() {
    pcap = dir.file("page.pcap");
    writePcap(pcap, pageFrames());
    log = dir.file("a<b>&'.log");  // a file name is text from outside too
    std::ofstream out(log);
    for (const auto& [client, agent] : std::vector<std::pair<std::string, std::string>>{
             {"10.0.0.2", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
             {"10.0.0.2", kHostile},
             {"10.0.0.2", "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0"},
             {"10.0.0.2", kHostile},
             {"10.0.0.77", "Wget/1.21 \xff\xfe"}}) {
      out << combinedLogLine(client, agent) << "\n";
    }
  }
  std::vector<std::string> args(const std::string& format) const {
    return {"report", "--format", format, "--read", pcap, "--log", log};
  }
};

std::vector<Json> jsonRows(const Inputs& in) {
  const ProcessResult r = runCli(in.args("json"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<Json> rows;
  for (const std::string& line : linesOf(r.out)) rows.push_back(Json::parse(line));
  return rows;
}

std::string writePage(const Inputs& in) {
  const ProcessResult r = runCli(in.args("html"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "datagrams received: 31, suspect datagrams: 25, suspect addresses: 3, skipped as longer than 1600 bytes: 0, "
            "IPv6 datagrams: 0, rows: 5, listed: 1, log lines: 5\n");
  const std::string page = in.dir.file("report.html");
  std::ofstream(page) << r.out;
  return page;
}

// What the browser script saw; skips the test when Chromium is not installed.
Json browse(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KELVANE_HTML_BROWSER_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = runProcess(argv, {}, 150000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.empty() ? Json::object() : Json::parse(r.out);
}

unsigned addressNumber(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

// The order a click on a column gives, from the JSON rows: equal keys by address, ascending.
std::vector<std::string> orderBy(std::vector<Json> rows, const std::string& key, bool ascending) {
  const std::vector<std::string> verdicts = {"nat", "proxy", "plain", "routed", "gear", "unknown"};
  const auto value = [&](const Json& row) -> Json {
    if (key == "address") return addressNumber(row.at("address"));
    if (key == "verdict") return std::find(verdicts.begin(), verdicts.end(), row.at("verdict")) - verdicts.begin();
    if (key == "first") return row.at("first_seen").is_null() ? Json("") : row.at("first_seen");
    if (key == "last") return row.at("last_seen").is_null() ? Json("") : row.at("last_seen");
    if (key == "reasons") return row.at("reasons").empty() ? Json("") : row.at("reasons")[0].at("word");
    return row.at(key);
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
    const Json va = value(a), vb = value(b);
    if (va != vb) return ascending ? va < vb : vb < va;
    return addressNumber(a.at("address")) < addressNumber(b.at("address"));
  });
  std::vector<std::string> order;
  for (const Json& row : rows) order.push_back(row.at("address"));
  return order;
}

TEST(ReportHtml, PageInABrowser) {
  const Inputs in;
  const std::vector<Json> rows = jsonRows(in);
  ASSERT_EQ(rows.size(), 5u);
  const std::string page = writePage(in);
  const Json seen = browse({page, "--open", "10.0.0.3", "--open", "10.0.0.2", "--screenshot", in.dir.file("page.png")});
  if (seen.contains("skip")) GTEST_SKIP() << seen.at("skip").get<std::string>();
  ASSERT_TRUE(seen.value("ready", false)) << seen.dump();

  // Every address, the highest score first.
  EXPECT_EQ(seen.at("all_addresses"), Json(orderBy(rows, "score", false)));
  EXPECT_EQ(seen.at("status"), "Addresses 1\u20135 of 5");

  // Each column sorts on a click and turns round on the next; its header says which way.
  for (const std::string key : {"address", "verdict", "score", "datagrams", "suspects", "browsers", "first", "last",
                                "reasons"}) {
    const bool upFirst = key == "address" || key == "verdict" || key == "reasons";  // words and addresses
    const Json& clicks = seen.at("sorted").at(key);
    const bool firstUp = upFirst;
    EXPECT_EQ(clicks[0].at("aria"), firstUp ? "ascending" : "descending") << key;
    EXPECT_EQ(clicks[0].at("addresses"), Json(orderBy(rows, key, firstUp))) << key;
    EXPECT_EQ(clicks[1].at("aria"), firstUp ? "descending" : "ascending") << key;
    EXPECT_EQ(clicks[1].at("addresses"), Json(orderBy(rows, key, !firstUp))) << key;
  }

  // Each verdict's box leaves out exactly the addresses of that verdict.
  std::set<std::string> verdicts;
  for (const Json& row : rows) verdicts.insert(row.at("verdict"));
  ASSERT_EQ(seen.at("filtered").size(), verdicts.size());
  for (const std::string& verdict : verdicts) {
    std::set<std::string> expected, shown;
    for (const Json& row : rows)
      if (row.at("verdict") != verdict) expected.insert(row.at("address"));
    for (const Json& a : seen.at("filtered").at(verdict)) shown.insert(a.get<std::string>());
    EXPECT_EQ(shown, expected) << verdict;
  }

  // The detail: a bar per TTL, in family order; the suspect datagrams per 5 s; the browsers.
  const Json& nat = seen.at("details").at("10.0.0.3");
  ASSERT_EQ(nat.at("ttl").size(), 2u);
  EXPECT_EQ(nat.at("ttl")[0].at("tip"), "4 datagrams with TTL 63: initial TTL 64, 1 hop");
  EXPECT_EQ(nat.at("ttl")[1].at("tip"), "4 datagrams with TTL 127: initial TTL 128, 1 hop");
  EXPECT_EQ(nat.at("ttl")[0].at("height"), nat.at("ttl")[1].at("height"));
  EXPECT_GT(nat.at("ttl")[0].at("height"), 0);
  EXPECT_EQ(nat.at("timeline_title"), "Suspect datagrams per 5 s");
  // The titles the window's evidence dialog shows too.
  EXPECT_EQ(nat.at("ttl_title"), std::string(kelvane::kDetailTtlTitle));
  ASSERT_EQ(nat.at("timeline").size(), 4u);  // 0.1-3.1 s, none, 12.1-14.1 s, 16.1 s after the first
  EXPECT_EQ(nat.at("timeline")[0].at("tip"), "4 suspect datagrams from 0 s to 5 s after the first datagram");
  EXPECT_EQ(nat.at("timeline")[1].at("height"), 0);
  EXPECT_EQ(nat.at("timeline")[2].at("tip"), "3 suspect datagrams from 10 s to 15 s after the first datagram");
  EXPECT_EQ(nat.at("timeline")[3].at("tip"), "1 suspect datagram from 15 s to 20 s after the first datagram");
  EXPECT_EQ(nat.at("agents"), Json::array());

  // The hostile browser is text: the most requests first, no element made of it, no script run.
  const Json& proxy = seen.at("details").at("10.0.0.2");
  ASSERT_EQ(proxy.at("agents").size(), 3u);
  EXPECT_EQ(proxy.at("agents")[0], Json::parse(R"(["<script>alert(1)</script>", 2])"));
  EXPECT_EQ(proxy.at("agents")[1][1], 1);
  EXPECT_EQ(proxy.at("agent_children"), Json::parse("[0, 0, 0]"));
  EXPECT_EQ(proxy.at("timeline").size(), 0u);  // its TTL 64 is a good one
  EXPECT_EQ(seen.at("scripts"), 2);            // the data and the page's own
  EXPECT_FALSE(seen.at("alert").get<bool>());

  // Nothing was asked of any host, and the console stayed quiet.
  EXPECT_EQ(seen.at("resources"), Json::array());
  EXPECT_EQ(seen.at("requests"), Json::array());
  EXPECT_EQ(seen.at("page_loads"), 1);
  EXPECT_EQ(seen.at("console"), Json::array());
}

// Without scripts the summary and the table are there, every text escaped.
TEST(ReportHtml, ReadableWithoutScripts) {
  const Inputs in;
  const std::string page = writePage(in);
  const Json seen = browse({page, "--without-scripts"});
  if (seen.contains("skip")) GTEST_SKIP() << seen.at("skip").get<std::string>();
  EXPECT_FALSE(seen.at("ready").get<bool>()) << "the page's script ran";
  const std::string dom = seen.at("dom");
  for (const Json& row : jsonRows(in)) {
    EXPECT_NE(dom.find("<td class=\"address\">" + row.at("address").get<std::string>() + "</td>"), std::string::npos)
        << row.at("address");
    EXPECT_NE(dom.find("<span class=\"verdict v-" + row.at("verdict").get<std::string>()), std::string::npos);
  }
  EXPECT_NE(dom.find("a&lt;b&gt;&amp;'.log"), std::string::npos) << "the log's name, as text";
  EXPECT_NE(dom.find("<dd id=\"datagrams\">31 (25 suspect)</dd>"), std::string::npos);
  EXPECT_NE(dom.find("<dd id=\"lines\">5</dd>"), std::string::npos);
  EXPECT_NE(dom.find("two-families</b>: initial TTLs 64 and 128 at the same distance"), std::string::npos);
  EXPECT_EQ(dom.find("id=\"status\""), std::string::npos) << "the controls are the script's";
}

// The summary says with which settings the verdicts and "listed" were judged, and what made the page
// when; what the user gave is text there.
TEST(ReportHtml, TheSummaryStatesTheSettingsTheVersionAndTheTimeOfMaking) {
  const Inputs in;
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{},
       {"<dd id=\"limit\">10</dd>", "<dd id=\"good-ttls\">128, 64</dd>",
        "<dd id=\"subnets\">learnt from the capture's Ethernet addresses and ARP frames</dd>",
        "<dd id=\"filter\">none</dd>"}},
      {{"--limit", "3", "--good-ttls", "64,255", "--subnet", "10.0.0.7/24", "--subnet", "192.0.2.1", "--filter",
        "udp or host 10.0.0.2 && ip[8] < 200"},
       {"<dd id=\"limit\">3</dd>", "<dd id=\"good-ttls\">64, 255</dd>",
        "<dd id=\"subnets\"><code>10.0.0.0/24</code>, <code>192.0.2.1/32</code></dd>",
        "<dd id=\"filter\"><code>udp or host 10.0.0.2 &amp;&amp; ip[8] &lt; 200</code></dd>"}},
      {{"--ttls", in.dir.write("none.txt", "")}, {"<dd id=\"good-ttls\">none</dd>"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = in.args("html");
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto before = std::chrono::system_clock::now();
    const ProcessResult r = runCli(args);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const std::string& shown : c.shown) EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
    const std::string open = "<dd id=\"made\">";
    const std::size_t made = r.out.find(open);
    ASSERT_NE(made, std::string::npos);
    const std::size_t from = made + open.size();
    const std::string text = r.out.substr(from, r.out.find("</dd>", from) - from);
    // "YYYY-MM-DD HH:MM:SS UTC by kelvane-cli VERSION", the time between the run's start and end.
    EXPECT_EQ(text.substr(19), std::string(" UTC by kelvane-cli ") + KELVANE_VERSION) << text;
    std::tm parts{};
    ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr) << text;
    const auto at = std::chrono::system_clock::from_time_t(timegm(&parts));
    EXPECT_LE(std::chrono::floor<std::chrono::seconds>(before), at) << text;
    EXPECT_LE(at, after) << text;
  }
}

// Past the rows written as HTML, the page holds the highest scores as rows and every address as data.
TEST(ReportHtml, LargeReportsKeepEveryAddressInTheData) {
  TempDir dir;
  std::vector<Frame> frames;
  const std::size_t addresses = kHtmlStaticRows + 200;
  for (std::size_t i = 0; i < addresses; ++i) {
    const std::string source = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const bool nat = i % 100 == 7;  // two families at one distance
    for (int k = 0; k < 6; ++k) {
      frames.push_back({static_cast<double>(i) * 0.001, source, static_cast<std::uint8_t>(nat && k % 2 ? 127 : 63)});
    }
  }
  const std::string pcap = dir.file("many.pcap");
  writePcap(pcap, frames);
  const ProcessResult r = runCli({"report", "--format", "html", "--read", pcap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& page = r.out;
  std::size_t rowsAsHtml = 0;
  for (std::size_t at = 0; (at = page.find("<tr><td class=\"address\">", at)) != std::string::npos; ++at) ++rowsAsHtml;
  EXPECT_EQ(rowsAsHtml, kHtmlStaticRows);
  // The first rows are the nat ones, by address.
  EXPECT_EQ(page.find("<tr><td class=\"address\">10.1.0.8</td><td><span class=\"verdict v-nat\">"),
            page.find("<tr><td class=\"address\">"));
  EXPECT_NE(page.find("<p id=\"static-note\">The 1\u2009000 addresses of the highest score of 1\u2009200;"),
            std::string::npos);
  const std::size_t open = page.find("<script type=\"application/json\" id=\"kelvane-data\">");
  const std::size_t close = page.find("</script>", open);
  ASSERT_NE(open, std::string::npos);
  const Json data = Json::parse(page.substr(page.find('>', open) + 1, close - page.find('>', open) - 1));
  ASSERT_EQ(data.at("rows").size(), addresses);
  EXPECT_EQ(data.at("rows")[0][0], "10.1.0.1");
  EXPECT_EQ(data.at("rows")[addresses - 1][0], "10.1.4.200");
  EXPECT_EQ(data.at("logs"), false);
}

}  // namespace
}  // namespace kelvane::cli::testing
