// Line formats: Apache and nginx format strings, the named formats and JSON lines, as tables of lines
// and what they give; the client behind trusted proxies; formats that cannot be read.
#include "logscan/log_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/tunables.h"
#include "logscan/forwarded.h"
#include "logscan/log_scan.h"
#include "logscan/tests/pipe_input.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;

// One row of the format table: how a format is set up, the log it reads and what must come out.
// The test compares expected as a whole vector, so the order of its lines counts as well as their
// text.
struct FormatCase {
  const char* name;
  LogFormatOptions options;
  // Holds whole lines with their breaks; a row may leave the last break away on purpose.
  std::string log;
  // Each line is an address, " - " and its number of distinct browsers, so a browser seen twice at
  // one address adds 1.
  Lines expected;           // at limit 1
  // These lines give no entry, yet they remain part of the input's line count.
  std::uint64_t unshaped;   // lines left out
};

// Sets the format text alone; the other options keep their defaults, which the helpers below then
// change field by field.
LogFormatOptions format(std::string text) {
  LogFormatOptions o;
  o.format = std::move(text);
  return o;
}

LogFormatOptions forwarded(std::string text, std::string proxies) {
  LogFormatOptions o = format(std::move(text));
  o.forwardedClient = true;
  // The list stays plain text here. It is parsed when LogFormat is constructed, which is why a
  // wrong network shows up as a LogFormatError in the refusal test.
  o.trustedProxies = std::move(proxies);
  return o;
}

// Names the two JSON fields to read. The rows use dotted names ("client.ip"), pointers ("/ua") and
// places in an array ("ips.1", "/ua/0").
LogFormatOptions json(std::string address, std::string agent) {
  LogFormatOptions o = format("json");
  o.addressField = std::move(address);
  o.agentField = std::move(agent);
  return o;
}

// Includes the brackets, since Apache's %t writes them itself, and a blank, so a reader that split
// fields at blanks alone would lose its place here.
const std::string kTime = "[18/Dec/2026:10:00:00 +0000]";
// The C++ escapes leave a backslash before each quote, the way the format stands inside a quoted
// LogFormat directive. One row gives the same format without the backslashes and must read the
// same lines.
const std::string kCombinedD = "%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\" %D";
// Single-quoted pieces as in nginx.conf. nginx joins them without adding anything, so the blank
// between two fields is the one at the end of the piece before.
const std::string kNginxMain =
    "'$remote_addr - $remote_user [$time_local] \"$request\" ' '$status $body_bytes_sent \"$http_referer\" ' "
    "'\"$http_user_agent\" \"$http_x_forwarded_for\"'";

// The agent goes in unescaped, so a caller that wants a quote in it must escape it. The tail lands
// between the closing quote and the LF and brings its own blank: " 50" matches the " %D" of a
// format.
std::string apacheLine(const std::string& host, const std::string& agent, const std::string& tail = "") {
  return host + " - - " + kTime + " \"GET / HTTP/1.1\" 200 512 \"-\" \"" + agent + "\"" + tail + "\n";
}

// Runs each row once on one thread and once on three, and checks both the entries and the number
// of lines left out, so a line can neither vanish silently nor be counted under a wrong address.
TEST(LogFormat, FormatsReadTheirOwnLinesAndLeaveOthersOut) {
  const FormatCase cases[] = {
      // The case: a duration appended; the default rule takes it for the browser.
      {"combined with %D, as the configuration has it", format(kCombinedD),
       apacheLine("192.0.2.50", "A", " 50") + apacheLine("192.0.2.50", "A", " 61") + apacheLine("192.0.2.50", "B", " 7"),
       {"192.0.2.50 - 2"}, 0},
      {"combined with %D, plain", format("%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-agent}i\" %D"),
       apacheLine("192.0.2.50", "A", " 50") + apacheLine("192.0.2.50", "A", " 61"), {"192.0.2.50 - 1"}, 0},
      {"combined with %D, within the configuration's quotes", format("\"" + kCombinedD + "\""),
       apacheLine("192.0.2.50", "A", " 50"), {"192.0.2.50 - 1"}, 0},
      {"a combined line without the %D is left out", format(kCombinedD),
       apacheLine("192.0.2.50", "A") + apacheLine("192.0.2.51", "B", " 9"), {"192.0.2.51 - 1"}, 1},
      {"vhost_combined names no host as client", format("vhost_combined"),
       "www.example:443 198.51.100.7 - - " + kTime + " \"GET / HTTP/1.1\" 200 512 \"-\" \"A\"\n"
       "www.example:443 198.51.100.7 - - " + kTime + " \"GET / HTTP/1.1\" 200 512 \"-\" \"B\"\n"
       "mail.example:80 198.51.100.8 - - " + kTime + " \"GET / HTTP/1.1\" 200 512 \"-\" \"A\"\n",
       {"198.51.100.7 - 2", "198.51.100.8 - 1"}, 0},
      {"Apache's escapes inside quoted fields", format("%h %t \"%r\" \"%{User-Agent}i\""),
       "10.0.0.1 " + kTime + " \"GET /\\\"x HTTP/1.1\" \"Bot \\\"one\\\" v1\"\n"
       "10.0.0.1 " + kTime + " \"GET / HTTP/1.1\" \"Bot \\\"two\\\" v1\"\n"
       "10.0.0.1 " + kTime + " \"GET / HTTP/1.1\" \"back\\\\\"\n",
       {"10.0.0.1 - 3"}, 0},
      {"%a, %v, %p, %T, conditions and headers", format("%v %p %a %T %400,501{Referer}i %{X-Id}i \"%{User-Agent}i\""),
       "h 80 10.0.0.2 0 - id1 \"A\"\nh 80 10.0.0.2 1 - id2 \"B\"\nh 80 10.0.0.3 0 - id3\n", {"10.0.0.2 - 2"}, 1},
      {"%{c}a is the address, %% a percent sign", format("%{c}a 100%% \"%{User-Agent}i\""),
       "10.0.0.4 100% \"A\"\n10.0.0.4 100 \"B\"\n", {"10.0.0.4 - 1"}, 1},
      {"a time of its own format and a request outside quotes", format("%h %{%Y-%m-%d %H:%M:%S}t %r %{User-Agent}i"),
       "10.0.0.8 2026-12-18 10:00:00 GET / HTTP/1.1 A b\n10.0.0.8 2026-12-18 10:00:01 GET /x HTTP/1.0 C\n",
       {"10.0.0.8 - 2"}, 0},
      {"nginx: $request outside quotes", format("$remote_addr $request $http_user_agent"),
       "10.0.0.9 GET / HTTP/1.1 A\n10.0.0.9 POST /a HTTP/2.0 B\n10.0.0.9 GET /\n", {"10.0.0.9 - 2"}, 1},
      {"the browser as the last, unquoted field", format("%h %{User-Agent}i"),
       "10.0.0.5 Mozilla/5.0 (X11; Linux)\n10.0.0.5 curl/8\n", {"10.0.0.5 - 2"}, 0},
      {"nginx's main format with X-Forwarded-For, as in nginx.conf", format(kNginxMain),
       "203.0.113.1 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"A\" \"-\"\n"
       "203.0.113.1 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"B\\x22q\" \"198.51.100.1\"\n"
       "203.0.113.1 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"B\\x22q\"\n",
       {"203.0.113.1 - 2"}, 1},
      {"nginx: ${variable} and $time_local without brackets",
       format("${remote_addr}|$time_local|$request_time|$http_user_agent"),
       "10.0.0.6|18/Dec/2026:10:00:00 +0000|0.002|A b\n10.0.0.6|18/Dec/2026:10:00:00 +0000|0.1|C\n",
       {"10.0.0.6 - 2"}, 0},
      {"nginx: the client behind a trusted proxy", forwarded(kNginxMain, "10.0.0.0/8"),
       "10.0.0.9 - - [x y] \"GET / HTTP/1.1\" 200 5 \"-\" \"A\" \"198.51.100.1, 10.0.0.8\"\n"
       "10.0.0.9 - - [x y] \"GET / HTTP/1.1\" 200 5 \"-\" \"B\" \"198.51.100.1\"\n"
       "10.0.0.9 - - [x y] \"GET / HTTP/1.1\" 200 5 \"-\" \"C\" \"-\"\n"
       "192.0.2.9 - - [x y] \"GET / HTTP/1.1\" 200 5 \"-\" \"D\" \"198.51.100.1\"\n",
       {"10.0.0.9 - 1", "192.0.2.9 - 1", "198.51.100.1 - 2"}, 0},
      // Apache's own example for a log behind a proxy: the header instead of %h, a chain outside quotes.
      {"Apache: the header as the first field",
       format("%{X-Forwarded-For}i %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\""),
       "203.0.113.5 - - " + kTime + " \"GET / HTTP/1.1\" 200 5 \"-\" \"A\"\n"
       "198.51.100.1, 203.0.113.5 - - " + kTime + " \"GET / HTTP/1.1\" 200 5 \"-\" \"B\"\n"
       "- - - " + kTime + " \"GET / HTTP/1.1\" 200 5 \"-\" \"C\"\n",
       {" - 1", "203.0.113.5 - 2"}, 0},
      {"Apache: the header as the first field, behind trusted proxies",
       forwarded("%{X-Forwarded-For}i %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"", "203.0.113.0/24"),
       "198.51.100.1, 203.0.113.5 - - " + kTime + " \"GET / HTTP/1.1\" 200 5 \"-\" \"B\"\n",
       {"198.51.100.1 - 1"}, 0},
      {"Apache: Forwarded", forwarded("%h \"%{Forwarded}i\" \"%{User-Agent}i\"", "127.0.0.0/8"),
       "127.0.0.1 \"for=192.0.2.60;proto=http;by=203.0.113.43\" \"A\"\n"
       "127.0.0.1 \"for=\\\"[2001:db8:cafe::17]:4711\\\"\" \"A\"\n"
       "127.0.0.1 \"-\" \"A\"\n",
       {"127.0.0.1 - 1", "192.0.2.60 - 1", "2001:db8:cafe::17 - 1"}, 0},
      {"JSON: Caddy's access log",
       format("json"),
       "{\"level\":\"info\",\"logger\":\"http.log.access\",\"request\":{\"remote_ip\":\"127.0.0.1\",\"remote_port\":"
       "\"5000\",\"headers\":{\"User-Agent\":[\"curl/8\"],\"Accept\":[\"*/*\"]}},\"status\":200}\n"
       "{\"request\":{\"remote_ip\":\"127.0.0.1\",\"headers\":{\"User-Agent\":[\"Firefox \\\"x\\\"\"]}}}\n"
       "{\"level\":\"info\",\"msg\":\"server running\"}\n",
       {"127.0.0.1 - 2"}, 1},
      {"JSON: Traefik's access log", format("json"),
       "{\"ClientAddr\":\"10.1.1.1:40000\",\"ClientHost\":\"10.1.1.1\",\"request_User-Agent\":\"A\"}\n"
       "{\"ClientHost\":\"10.1.1.1\",\"DownstreamStatus\":200,\"request_User-Agent\":\"B\"}\n",
       {"10.1.1.1 - 2"}, 0},
      {"JSON: nginx escape=json, keys in any order, blanks, an empty browser", format("json"),
       "{\"http_user_agent\":\"A\",\"remote_addr\":\"10.2.2.2\"}\n"
       "{ \"remote_addr\" : \"10.2.2.2\" , \"http_user_agent\" : \"\" }\r\n"
       "{\"remote_addr\":\"10.2.2.3\"}\n[1,2]\nnot json\n\n",
       {"10.2.2.2 - 2"}, 4},
      {"JSON: fields named by the user, dotted and as pointers", json("client.ip", "/ua"),
       "{\"client\":{\"ip\":\"10.3.3.3\"},\"ua\":\"A\"}\n{\"client\":{\"ip\":\"10.3.3.3\"},\"ua\":7}\n",
       {"10.3.3.3 - 1"}, 1},
      {"JSON: a line cut short, or with more after its object, is left out whatever it holds", format("json"),
       "{\"remote_addr\":\"10.4.4.4\",\"http_user_agent\":\"A\"}\n"
       "{\"remote_addr\":\"10.4.4.4\",\"http_user_agent\":\"A\"\n"
       "{\"remote_addr\":\"10.4.4.4\",\"http_user_agent\":\"A\"}}\n"
       "{\"remote_addr\":\"10.4.4.4\",\"http_user_agent\":\"A\"} {\"b\":1}\n"
       "{\"request\":{\"remote_ip\":\"10.4.4.4\",\"headers\":{\"User-Agent\":[\"A\"]}}\n"
       "{\"remote_addr\":\"10.4.4.4\",\"http_user_agent\":\"A\",\"x\":\"open\n",
       {"10.4.4.4 - 1"}, 5},
      {"JSON: escapes undone in keys and values; of a repeated key the first counts", format("json"),
       "{\"remote\\u005faddr\":\"10.4.4.5\",\"http_user_agent\":\"A\\/B\",\"http_user_agent\":\"C\"}\n"
       "{\"remote_addr\":\"10.4.4.5\",\"http_user_agent\":\"A/B\"}\n"
       "{\"remote_addr\":\"10.4.4.6\",\"remote_addr\":\"10.4.4.7\",\"http_user_agent\":\"A\"}\n"
       "{\"remote_addr\":7,\"remote_addr\":\"10.4.4.7\",\"http_user_agent\":\"A\"}\n",
       {"10.4.4.5 - 1", "10.4.4.6 - 1"}, 1},
      {"JSON: an array's place in a pointer; the values of fields not read are passed over unchecked",
       json("ips.1", "/ua/0"),
       "{\"ips\":[\"10.5.5.4\",\"10.5.5.5\"],\"ua\":[\"A\",\"B\"],\"n\":[1,{\"m\":[]}]}\n"
       "{\"ips\":[\"10.5.5.4\",\"10.5.5.6\"],\"ua\":[\"A\"],\"status\":tru}\n"
       "{\"ips\":[\"10.5.5.7\"],\"ua\":[\"A\"]}\n",
       {"10.5.5.5 - 1", "10.5.5.6 - 1"}, 1},
      {"JSON: Caddy's X-Forwarded-For behind a trusted proxy", forwarded("json", "127.0.0.1,::1"),
       "{\"request\":{\"remote_ip\":\"127.0.0.1\",\"headers\":{\"User-Agent\":[\"A\"],"
       "\"X-Forwarded-For\":[\"203.0.113.9\"]}}}\n"
       "{\"request\":{\"remote_ip\":\"::1\",\"headers\":{\"User-Agent\":[\"A\"]}}}\n",
       {"::1 - 1", "203.0.113.9 - 1"}, 0},
  };
  for (const FormatCase& c : cases) {
    // Under a format a line longer than a chunk is left out, so the small chunks still hold a line.
    for (const unsigned threads : {1u, 3u}) {
      // A new scan for each run, because entries gather over the inputs of one scan and would
      // carry over into the next row.
      LogScan scan(threads, threads == 1 ? 0 : 512);
      // The format must be in place before text is added, since it decides how the lines are read.
      scan.setFormat(LogFormat(c.options));
      const LogInputCounts counts = scan.addText(c.log);
      // The limit is passed as text. At 1, each address with at least one browser is listed, so a
      // wrongly read address shows up as an extra line.
      EXPECT_EQ(scan.resultLines("1"), c.expected) << c.name;
      EXPECT_EQ(counts.unshapedLines, c.unshaped) << c.name;
    }
  }
}

// No format is set here, so the rule is the built-in one: an address before the first blank, and a
// quoted browser.
TEST(LogFormat, TheDefaultRuleCountsLinesWithoutTheExpectedShape) {
  const struct {
    std::string log;
    // Lines without the shape are included in lines. The third log has four of them, for four
    // reasons: no blank, an empty address, no quote, and nothing at all. The fourth log has three
    // NULs between its lines, which make no line, and a last line without a break, which does
    // count.
    std::uint64_t lines, unshaped;
  } cases[] = {
      {apacheLine("10.0.0.1", "A"), 1, 0},
      {"no-blank \"x\"\n", 1, 0},
      {"noblank\"x\"\n leading \"x\"\n10.0.0.1 no quote\n\n", 4, 4},
      {apacheLine("10.0.0.1", "A") + std::string(3, '\0') + "10.0.0.1 \"B\"", 2, 0},
  };
  for (const auto& c : cases) {
    LogScan scan(1);
    const LogInputCounts counts = scan.addText(c.log);
    EXPECT_EQ(counts.lines, c.lines) << c.log;
    EXPECT_EQ(counts.unshapedLines, c.unshaped) << c.log;
    // Bytes cover the whole input, the NULs and the lines left out included.
    EXPECT_EQ(counts.bytes, c.log.size());
  }
}

// A bad format must fail while LogFormat is being constructed, before a scan could start with it,
// and the message must name the cause.
TEST(LogFormat, FormatsThatCannotBeReadAreRefusedWithTheReason) {
  const struct {
    LogFormatOptions options;
    // A part of the message to be found in it. Empty means the reverse: the format must be
    // accepted, as for the JSON name "a..b".
    std::string says;
  } cases[] = {
      {format("common"), "the common format has no browser field"},
      {format("%h %l %u %t \"%r\" %>s %b"), "no browser field"},
      {format("%l %u \"%{User-Agent}i\""), "no client address field"},
      {format("%h %Z \"%{User-Agent}i\""), "'%Z' is no Apache log directive"},
      {format("%h %{User-Agent \"%r\""), "has no closing '}'"},
      {format("%h%u \"%{User-Agent}i\""), "the fields %h and %u stand side by side"},
      {format("$remote_addr$remote_user $http_user_agent"), "stand side by side"},
      {format("just text"), "is no format"},
      {json("a..b", "ua"), ""},
      {json("", "ua,"), "an empty JSON field name"},
      {[] {
         // Built in place because the json helper sets the format to "json", and this case needs a
         // browser field named under another format.
         LogFormatOptions o = format("combined");
         o.agentField = "ua";
         return o;
       }(),
       "apply to --log-format json only"},
      {forwarded("combined", "10.0.0.0/8"), "has no X-Forwarded-For field"},
      {forwarded("%h \"%{User-Agent}i\"", "10.0.0.0/8"), "no X-Forwarded-For or Forwarded field"},
      {forwarded("json", "10.0.0.0/33"), "'10.0.0.0/33' is no network"},
      {forwarded("json", "10.0.0.0/8,proxy"), "'proxy' is no network"},
      {forwarded("json", "2001:db8::/129"), "is no network"},
  };
  for (const auto& c : cases) {
    try {
      const LogFormat f(c.options);
      // Reached when the constructor did not throw, which is right for a case without an expected
      // message and a failure for the others.
      EXPECT_TRUE(c.says.empty()) << "no error for '" << c.options.format << "', expected: " << c.says;
    } catch (const LogFormatError& e) {
      // This check is needed besides the next one: find of an empty string gives 0, so an
      // unexpected error would pass there.
      EXPECT_FALSE(c.says.empty()) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(LogFormat, TheClientIsTheRightmostAddressThatIsNoTrustedProxy) {
  const auto trusted = logscan_detail::TrustedProxies::parse("10.0.0.0/8, 192.168.1.1,2001:db8::/32,::ffff:172.16.0.0/108");
  const struct {
    // The connection's address, the two headers, and the client to be found. Both "" and "-" stand
    // for an absent header. Ports and the brackets of IPv6 addresses are expected to be gone from
    // the client.
    std::string connection, forwardedFor, forwarded, client;
  } cases[] = {
      {"10.0.0.1", "203.0.113.5", "", "203.0.113.5"},
      {"10.0.0.1", "198.51.100.1, 203.0.113.5, 10.9.9.9", "", "203.0.113.5"},
      {"10.0.0.1", "203.0.113.5,10.1.1.1,192.168.1.1", "", "203.0.113.5"},
      {"10.0.0.1", "10.2.2.2, 10.3.3.3", "", "10.2.2.2"},       // all trusted: the leftmost
      {"198.51.100.9", "203.0.113.5", "", "198.51.100.9"},      // the connection is no proxy: the header is not believed
      {"10.0.0.1", "-", "", "10.0.0.1"},
      {"10.0.0.1", "", "", "10.0.0.1"},
      {"10.0.0.1", "unknown, 10.4.4.4", "", "10.4.4.4"},        // no address: the walk ends at its right
      {"10.0.0.1", "203.0.113.5:4711", "", "203.0.113.5"},
      {"10.0.0.1", "[2001:db9::1]:80", "", "2001:db9::1"},
      {"2001:db8::5", "2001:db9::2, 2001:db8::7", "", "2001:db9::2"},
      {"172.16.0.1", "203.0.113.8", "", "203.0.113.8"},          // a mapped network holds IPv4 addresses
      {"10.0.0.1", "-", "for=192.0.2.60;proto=http, For=10.0.0.2", "192.0.2.60"},
      {"10.0.0.1", "", "for=\"[2001:db9::17]:4711\"", "2001:db9::17"},
      {"10.0.0.1", "203.0.113.5", "for=192.0.2.60", "203.0.113.5"},  // X-Forwarded-For first
  };
  for (const auto& c : cases)
    EXPECT_EQ(logscan_detail::clientAddress(c.connection, c.forwardedFor, c.forwarded, trusted), c.client)
        << c.connection << " | " << c.forwardedFor << " | " << c.forwarded;
}

// Builds one log with known totals, scans it on one thread as the reference, and compares scans on
// four threads whose chunks end in the middle of lines.
TEST(LogFormat, FormattedScansAgreeAcrossThreadsAndChunks) {
  std::string log;
  for (int i = 0; i < 3000; ++i) {
    // The moduli 7 and 13 share no factor, so the pairs run through 7 * 13 = 91 addresses. The
    // duration differs on each line and would swell the counts if it were taken for the browser.
    log += apacheLine("10.0." + std::to_string(i % 7) + "." + std::to_string(i % 13), "UA" + std::to_string(i % 11),
                      " " + std::to_string(i));
    // Written at 0, 97, ... 2910: 31 lines.
    if (i % 97 == 0) log += "garbage line\n";
    // Six NUL runs, at 0, 501, ... 2505, of 1, 2, 3, 4, 5 and 1 bytes. Each stands between two
    // lines, so none changes the line count.
    if (i % 501 == 0) log += std::string(i % 5 + 1, '\0');
  }
  LogScan one(1);
  one.setFormat(LogFormat(format(kCombinedD)));
  const LogInputCounts a = one.addText(log);
  // The longest well-formed line is 84 bytes with its break, so even a 128-byte chunk holds one
  // whole, while most chunk ends still fall inside a line.
  for (const std::size_t chunk : {std::size_t{128}, std::size_t{333}, std::size_t{4096}}) {
    LogScan many(4, chunk);
    many.setFormat(LogFormat(format(kCombinedD)));
    const LogInputCounts b = many.addText(log);
    EXPECT_EQ(many.resultLines("1"), one.resultLines("1")) << chunk;
    EXPECT_EQ(b.lines, a.lines);
    EXPECT_EQ(b.unshapedLines, a.unshapedLines);
    EXPECT_EQ(b.nulBytes, a.nulBytes);
    // The offset counts from the start of the input, not of a chunk, so it must not change with
    // the chunk size.
    EXPECT_EQ(b.firstNul, a.firstNul);
  }
  // Fixed numbers as well, because the comparisons above would also pass if both scans were wrong
  // in the same way.
  EXPECT_EQ(a.unshapedLines, 31u);
  // 3000 well-formed lines and the 31 garbage lines.
  EXPECT_EQ(a.lines, 3031u);
  EXPECT_EQ(one.resultLines("1").size(), 91u);
}

// A format's lines are found by the block walk with CR LF pairs as breaks, as IIS writes them: the
// same entries and counts as the log with LFs, wherever a pair stands in the walk's 64-byte blocks
// (lines one byte longer each time), its CR the last byte of a block included; a lone CR still ends
// a line of its own.
TEST(LogFormat, CrLfPairsEndAFormatsLinesAsLfsDoWhereverTheyStand) {
  struct Case {
    const char* name;
    const char* header;
    // A plain function pointer, which the table's lambdas convert to because they capture nothing.
    std::string (*line)(int i, const std::string& agent);
  };
  // The name serves twice, as the format given to LogFormat and as the label of a failure. The w3c
  // log needs its #Fields line first, since that line says which column holds what.
  const Case cases[] = {
      {"json", "", [](int i, const std::string& agent) {
         return "{\"remote_addr\":\"10.0." + std::to_string(i % 5) + ".1\",\"http_user_agent\":\"" + agent + "\"}";
       }},
      {"w3c", "#Fields: date c-ip cs(User-Agent)", [](int i, const std::string& agent) {
         return "2026-12-18 10.0." + std::to_string(i % 5) + ".1 " + agent;
       }},
  };
  for (const Case& c : cases) {
    const auto log = [&](const std::string& lineBreak, bool loneCr) {
      // The header ends with the break under test too. Without a header no break may be written,
      // or the log would start with an empty line that counts as left out.
      std::string text = c.header + std::string(*c.header != 0 ? lineBreak : "");
      for (int i = 0; i < 400; ++i) {
        // The run of x grows from 0 to 129 and starts over, so breaks move through the 64-byte
        // blocks; 130 lengths are more than two blocks' worth.
        text += c.line(i, "UA" + std::to_string(i % 3) + std::string(static_cast<std::size_t>(i % 130), 'x'));
        // A lone CR ends the line; the rest makes one of its own, left out (no address in it).
        if (loneCr && i == 250) text += "\rrest";
        text += lineBreak;
      }
      return text;
    };
    for (const bool loneCr : {false, true}) {
      LogScan lf(1);
      lf.setFormat(LogFormat(format(c.name)));
      // The LF log on one thread is the reference for both CR LF scans below.
      const LogInputCounts expected = lf.addText(log("\n", loneCr));
      for (const unsigned threads : {1u, 3u}) {
        // On three threads the log spans many 4096-byte chunks, so the w3c columns must also hold
        // for chunks that do not contain the header.
        LogScan crLf(threads, threads == 1 ? 0 : 4096);
        crLf.setFormat(LogFormat(format(c.name)));
        const LogInputCounts counts = crLf.addText(log("\r\n", loneCr));
        EXPECT_EQ(crLf.resultLines("1"), lf.resultLines("1")) << c.name << loneCr << threads;
        // Were a pair taken for two breaks, each line would bring an empty one and this count
        // would nearly double. Bytes are not compared, as each pair is one byte longer than an LF.
        EXPECT_EQ(counts.lines, expected.lines) << c.name << loneCr << threads;
        EXPECT_EQ(counts.unshapedLines, expected.unshapedLines) << c.name << loneCr << threads;
      }
      EXPECT_EQ(lf.resultLines("1").size(), 5u) << c.name;
      // The w3c header counts as a line but not as one left out. The lone CR adds one: 400, or 401
      // with the header, become 401 or 402.
      EXPECT_EQ(expected.lines, (*c.header != 0 ? 401u : 400u) + (loneCr ? 1 : 0)) << c.name;
      EXPECT_EQ(expected.unshapedLines, loneCr ? 1u : 0u) << c.name;
    }
  }
}

// Under a format a line is left out for its length only when it is longer than
// kLogScanLongestFormattedLine, the same on every thread count, chunk size and kind of input: long lines
// stand across the workers' ranges, at the ends of chunks and across the pipe's reads.
TEST(LogFormat, TheLongestLineReadIsTheSameForEveryInput) {
  constexpr std::size_t kLimit = kLogScanLongestFormattedLine;
  // A line of exactly size bytes before its break, from host.
  auto lineOfLength = [](const std::string& host, std::size_t size, const char* lineBreak) {
    const std::size_t frame = apacheLine(host, "", " 7").size() - 1;
    std::string line = apacheLine(host, std::string(size - frame, 'u'), " 7");
    // Takes off the LF of apacheLine, so that the break asked for is the only one.
    line.pop_back();
    return line + lineBreak;
  };
  // The limit is tried from both sides, one byte below, exact and one byte above; the other
  // lengths are spread around it.
  const std::size_t lengths[] = {100 * 1024, 1024 * 1024, kLimit - 1, kLimit, kLimit + 1, 3 * 1024 * 1024,
                                 700 * 1024, kLimit + 64 * 1024};
  // The last entry points at a NUL character and so reads as an empty C string: appending it adds
  // nothing to a line.
  const char* const breaks[] = {"\n", "\r\n", "\r", std::string_view("\0", 1).data()};
  std::string log;
  std::vector<std::pair<std::string, bool>> longHosts;  // and whether the line is read
  std::uint64_t lines = 0;
  std::uint64_t overLimit = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
      // The number of short lines differs before each long one, from 3 to 10 in the first round
      // and from 8 to 15 in the second, which shifts where the long lines begin.
      for (int k = 0; k < 3 + round * 5 + static_cast<int>(i); ++k, ++lines)
        log += apacheLine("10.1.0." + std::to_string(k % 3), "UA" + std::to_string(k % 4), " 7");
      // A host of its own for each long line, so its presence in the result tells whether that
      // very line was read.
      const std::string host = "10.2." + std::to_string(round) + "." + std::to_string(i);
      // The second round moves on by one break, so each length is tried with two. The line of
      // kLimit + 1 ends in LF and then in CR LF, which also shows that the break is not part of
      // the length.
      const char* brk = breaks[(i + round) % 4];
      log += lineOfLength(host, lengths[i], brk);
      if (*brk == '\0') log.push_back('\0');  // lineOfLength's text holds no NUL: the break is written here
      ++lines;
      // The limit itself is still read; one byte more is not.
      longHosts.emplace_back(host, lengths[i] <= kLimit);
      if (lengths[i] > kLimit) ++overLimit;
    }
  }
  // A short line after the last overlong one: leaving that out must not take the next line with
  // it.
  log += apacheLine("10.1.0.9", "last", " 7");
  ++lines;
  testing::TempDir dir;
  const std::string path = dir.write("access.log", log);

  struct InputCase {
    const char* name;
    unsigned threads;
    std::size_t chunkBytes;
    // Hides the kind of input, so the loop below can treat file, text and pipe alike. The three
    // functions refer to path and log, which must outlive the table.
    std::function<LogInputCounts(LogScan&)> add;
  };
  const auto file = [&](LogScan& scan) { return scan.addFile(path); };
  const auto text = [&](LogScan& scan) { return scan.addText(log); };
  const auto pipe = [&](LogScan& scan) { return testing::scanThroughPipe(scan, log); };
  const InputCase cases[] = {
      {"file, 1 thread", 1, 0, file},          {"file, 2 threads", 2, 0, file},
      {"file, 3 threads", 3, 0, file},         {"file, 4 threads", 4, 0, file},
      {"file, 4 threads, 64 KiB", 4, 64 * 1024, file},
      {"text, 1 thread", 1, 0, text},          {"text, 3 threads", 3, 0, text},
      {"pipe, 1 thread", 1, 0, pipe},          {"pipe, 3 threads", 3, 0, pipe},
      {"pipe, 2 threads, 64 KiB", 2, 64 * 1024, pipe},
  };
  // Filled by the first case; the later cases must give exactly the same lines.
  Lines first;
  for (const InputCase& c : cases) {
    LogScan scan(c.threads, c.chunkBytes);
    scan.setFormat(LogFormat(format(kCombinedD)));
    const LogInputCounts counts = c.add(scan);
    const Lines results = scan.resultLines("1");
    EXPECT_EQ(counts.lines, lines) << c.name;
    // Equality works both ways: a line at the limit may not be dropped, and one above it counts
    // once, however many chunks or reads it spans.
    EXPECT_EQ(counts.unshapedLines, overLimit) << c.name;
    // Checks each long host against its own length. Comparing the cases with each other would not
    // notice a limit that is wrong in the same way everywhere.
    for (const auto& [host, read] : longHosts)
      EXPECT_EQ(std::find(results.begin(), results.end(), host + " - 1") != results.end(), read) << c.name << " " << host;
    if (first.empty()) first = results;
    EXPECT_EQ(results, first) << c.name;
  }
}

}  // namespace
}  // namespace kelvane
