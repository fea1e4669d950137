// The logs known by name, each as its server or sensor writes it (headers, escapes, a record of another
// event, a truncated line), against results counted by hand; the same logs told apart by auto; a header
// that names other columns part way, on every road of a scan; the signs that the default rule misreads
// a log.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "logscan/format_guess.h"
#include "logscan/log_format.h"
#include "logscan/log_scan.h"
#include "logscan/request_counts.h"
#include "logscan/tests/pipe_input.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;

LogFormatOptions named(std::string name, unsigned captureIndex = 0) {
  LogFormatOptions o;
  o.format = std::move(name);
  o.captureIndex = captureIndex;
  return o;
}

const std::string kIisFields =
    "#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip cs(User-Agent) "
    "cs(Referer) sc-status sc-substatus sc-win32-status time-taken\r\n";
const std::string kIisHeader = "#Software: Microsoft Internet Information Services 10.0\r\n#Version: 1.0\r\n"
                               "#Date: 2026-12-18 10:00:00\r\n" + kIisFields;

// IIS: CR LF, "+" for blanks, the header again after a restart, a line cut short.
const std::string kIis =
    kIisHeader +
    "2026-12-18 10:00:00 10.0.0.5 GET /index.htm - 80 - 192.0.2.10 Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64) - 200 0 0 15\r\n"
    "2026-12-18 10:00:01 10.0.0.5 GET /index.htm q=1 80 - 192.0.2.10 curl/8.5.0 - 200 0 0 3\r\n"
    "2026-12-18 10:00:01 10.0.0.5 GET /a - 443 - 2001:db8::7 curl/8.5.0 https://example.com/ 404 0 2 3\r\n"
    "2026-12-18 10:00:02 10.0.0.5 GET /a - 80\r\n" +
    kIisHeader +
    "2026-12-18 11:00:00 10.0.0.5 GET / - 80 - 192.0.2.10 Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64) - 200 0 0 1\r\n";

// A W3C log whose fields change part way: the lines after each header read by its columns.
const std::string kW3cChanged =
    "#Version: 1.0\n#Fields: date time c-ip cs(User-Agent)\n2026-12-18 10:00:00 192.0.2.1 A\n"
    "#Fields: date time cs(User-Agent) sc-status c-ip\n2026-12-18 10:00:00 B 200 192.0.2.1\n"
    "2026-12-18 10:00:00 C 200 192.0.2.2\n";

std::string cloudFrontLine(const std::string& ip, const std::string& agent) {
  return "2019-12-04\t21:02:31\tLAX1\t392\t" + ip + "\tGET\td111111abcdef8.cloudfront.net\t/index.html\t200\t-\t" + agent +
         "\t-\t-\tHit\tSOX4xwn4XV6Q4rgb7XiVGOHms_BGlTAC4KyHmureZmBNrjGdRLiNIQ==\td111111abcdef8.cloudfront.net\thttps\t23"
         "\t0.001\t-\tTLSv1.2\tECDHE-RSA-AES128-GCM-SHA256\tHit\tHTTP/2.0\t-\t-\t11040\t0.001\tHit\ttext/html\t78\t-\t-\n";
}

// CloudFront: tabs, the browser %-encoded (once more where it held a %), a line cut short.
const std::string kCloudFront =
    "#Version: 1.0\n#Fields: date time x-edge-location sc-bytes c-ip cs-method cs(Host) cs-uri-stem sc-status "
    "cs(Referer) cs(User-Agent) cs-uri-query cs(Cookie) x-edge-result-type x-edge-request-id x-host-header "
    "cs-protocol cs-bytes time-taken x-forwarded-for ssl-protocol ssl-cipher x-edge-response-result-type "
    "cs-protocol-version fle-status fle-encrypted-fields c-port time-to-first-byte x-edge-detailed-result-type "
    "sc-content-type sc-content-len sc-range-start sc-range-end\n" +
    cloudFrontLine("192.0.2.100", "Mozilla/5.0%20(Windows%20NT%2010.0;%20Win64;%20x64)") +
    cloudFrontLine("192.0.2.100", "Mozilla/5.0%20(Windows%20NT%2010.0;%20Win64;%20x64)") +
    cloudFrontLine("192.0.2.100", "Mozilla/5.0%2520(Windows)") + cloudFrontLine("2001:db8::100", "curl/7.1") +
    "2019-12-04\t21:02:31\tLAX1\t392\t192.0.2.101\tGET\n";

const std::string kZeekHeader =
    "#separator \\x09\n#set_separator\t,\n#empty_field\t(empty)\n#unset_field\t-\n#path\thttp\n"
    "#open\t2026-12-18-10-00-00\n#fields\tts\tuid\tid.orig_h\tid.orig_p\tid.resp_h\tid.resp_p\ttrans_depth\tmethod"
    "\thost\turi\treferrer\tversion\tuser_agent\torigin\trequest_body_len\tresponse_body_len\tstatus_code\n"
    "#types\ttime\tstring\taddr\tport\taddr\tport\tcount\tstring\tstring\tstring\tstring\tstring\tstring\tstring"
    "\tcount\tcount\tcount\n";

std::string zeekLine(const std::string& ip, const std::string& agent) {
  return "1766052000.123456\tCHhAvVGS1DHFjwGM9\t" + ip + "\t52000\t93.184.216.34\t80\t1\tGET\texample.com\t/\t-\t1.1\t" +
         agent + "\t-\t0\t1256\t200\n";
}

// Zeek's TSV http.log: its headers, a tab inside a value as Zeek escapes it, an unset browser, a line cut
// short, the closing line.
const std::string kZeekTsv = kZeekHeader + zeekLine("192.168.1.5", "Mozilla/5.0 (X11; Linux x86_64)") +
                             zeekLine("192.168.1.5", "Bot\\x09v1") + zeekLine("192.168.1.5", "Bot\\x09v1") +
                             zeekLine("192.168.1.6", "-") + "1766052000.4\tCa4\t192.168.1.7\t5\n" +
                             "#close\t2026-12-18-11-00-00\n";

// Zeek's JSON http.log: dotted keys; a conn.log record among them has no browser.
const std::string kZeekJson =
    "{\"ts\":1766052000.1,\"uid\":\"Ca1\",\"id.orig_h\":\"192.168.1.5\",\"id.orig_p\":52000,\"id.resp_h\":\"93.184.216.34\","
    "\"id.resp_p\":80,\"trans_depth\":1,\"method\":\"GET\",\"host\":\"example.com\",\"uri\":\"/\",\"version\":\"1.1\","
    "\"user_agent\":\"Mozilla/5.0 \\\"q\\\"\",\"request_body_len\":0,\"response_body_len\":1256,\"status_code\":200}\n"
    "{\"ts\":1766052000.2,\"uid\":\"Ca2\",\"id.orig_h\":\"2001:db8::5\",\"id.orig_p\":52001,\"user_agent\":\"curl/8.5.0\"}\n"
    "{\"ts\":1766052000.3,\"uid\":\"Ca3\",\"id.orig_h\":\"192.168.1.5\",\"proto\":\"tcp\",\"conn_state\":\"SF\"}\n"
    "{\"ts\":1766052000.4,\"uid\":\"Ca4\",\"id.orig_h\":\"192.168.1.5\",\"user_agent\":\"Wget\"}\n"
    "{\"ts\":1766052000.5,\"uid\":\"Ca5\",\"id.orig_h\":\"192.168.1.9\",\"user_ag\n";

// Suricata's EVE log: http events beside others (dns, an alert that carries http metadata), an http
// event without a browser, a record cut short.
const std::string kSuricata =
    "{\"timestamp\":\"2026-12-18T10:00:00.000100+0000\",\"flow_id\":1,\"in_iface\":\"eth0\",\"event_type\":\"http\","
    "\"src_ip\":\"10.0.0.5\",\"src_port\":50000,\"dest_ip\":\"10.0.0.1\",\"dest_port\":80,\"proto\":\"TCP\",\"tx_id\":0,"
    "\"http\":{\"hostname\":\"example.com\",\"url\":\"/\",\"http_user_agent\":\"Mozilla/5.0 (X11)\","
    "\"http_content_type\":\"text/html\",\"http_method\":\"GET\",\"protocol\":\"HTTP/1.1\",\"status\":200,\"length\":12}}\n"
    "{\"timestamp\":\"2026-12-18T10:00:00.000200+0000\",\"flow_id\":2,\"event_type\":\"dns\",\"src_ip\":\"10.0.0.5\","
    "\"src_port\":53000,\"dest_ip\":\"10.0.0.53\",\"dest_port\":53,\"proto\":\"UDP\",\"dns\":{\"type\":\"query\",\"rrname\":\"example.com\"}}\n"
    "{\"timestamp\":\"2026-12-18T10:00:01.000000+0000\",\"flow_id\":3,\"event_type\":\"alert\",\"src_ip\":\"10.0.0.8\","
    "\"dest_ip\":\"10.0.0.1\",\"alert\":{\"signature_id\":2000001},\"http\":{\"http_user_agent\":\"sqlmap\"}}\n"
    "{\"timestamp\":\"2026-12-18T10:00:02.000000+0000\",\"flow_id\":4,\"event_type\":\"http\",\"src_ip\":\"10.0.0.5\","
    "\"http\":{\"hostname\":\"example.com\",\"http_user_agent\":\"curl/8.5.0\"}}\n"
    "{\"timestamp\":\"2026-12-18T10:00:03.000000+0000\",\"event_type\":\"http\",\"src_ip\":\"10.0.0.6\",\"http\":{\"url\":\"/\"}}\n"
    "{\"timestamp\":\"2026-12-18T10:00:04.000000+0000\",\"event_type\":\"http\",\"src_ip\":\"10.0.0.7\",\"ht\n";

// Caddy: the client from client_ip where a trusted proxy gave it, remote_ip where not; a quote in a
// browser; a line of the server's own.
const std::string kCaddy =
    "{\"level\":\"info\",\"ts\":1766052000.123,\"logger\":\"http.log.access.log0\",\"msg\":\"handled request\",\"request\":"
    "{\"remote_ip\":\"10.0.0.9\",\"remote_port\":\"41234\",\"client_ip\":\"203.0.113.5\",\"proto\":\"HTTP/1.1\",\"method\":"
    "\"GET\",\"host\":\"example.com\",\"uri\":\"/\",\"headers\":{\"User-Agent\":[\"curl/8.5.0\"],\"Accept\":[\"*/*\"]}},"
    "\"bytes_read\":0,\"user_id\":\"\",\"duration\":0.000123,\"size\":12,\"status\":200,\"resp_headers\":{\"Server\":[\"Caddy\"]}}\n"
    "{\"level\":\"info\",\"ts\":1766052000.2,\"logger\":\"http.log.access.log0\",\"msg\":\"handled request\",\"request\":"
    "{\"remote_ip\":\"10.0.0.9\",\"remote_port\":\"41235\",\"headers\":{\"User-Agent\":[\"Firefox \\\"x\\\"\"]}},\"status\":200}\n"
    "{\"level\":\"info\",\"ts\":1766052000.3,\"logger\":\"http.log.access.log0\",\"msg\":\"handled request\",\"request\":"
    "{\"remote_ip\":\"10.0.0.9\",\"client_ip\":\"203.0.113.5\",\"headers\":{\"User-Agent\":[\"Chrome\"]}},\"status\":200}\n"
    "{\"level\":\"info\",\"ts\":1766052000.4,\"msg\":\"server running\",\"name\":\"srv0\",\"protocols\":[\"h1\",\"h2\"]}\n";

// Traefik: its JSON lines and its own text form, and a text line cut short.
const std::string kTraefik =
    "{\"ClientAddr\":\"192.0.2.44:50122\",\"ClientHost\":\"192.0.2.44\",\"ClientPort\":\"50122\",\"DownstreamStatus\":200,"
    "\"Duration\":1234567,\"RequestMethod\":\"GET\",\"RequestPath\":\"/\",\"request_User-Agent\":\"curl/8.5.0\","
    "\"time\":\"2026-12-18T10:00:00Z\"}\n"
    "{\"ClientAddr\":\"192.0.2.44:50123\",\"ClientHost\":\"192.0.2.44\",\"request_User-Agent\":\"Mozilla/5.0\"}\n"
    "192.0.2.45 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 12 \"-\" \"curl/8.5.0\" 1 \"web@docker\" "
    "\"http://172.17.0.3:80\" 3ms\n"
    "192.0.2.45 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 12 \"-\" \"Mozilla/5.0 (X11)\" 2 \"web@docker\" "
    "\"http://172.17.0.3:80\" 13ms\n"
    "192.0.2.46 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 12 \"-\" \"curl/8.5.0\" 3 \"web@\n";

// The application load balancer: the fields added over the years at the end, an IPv6 client, a
// request that reached no target, a line cut short.
const std::string kAlb =
    "http 2018-07-02T22:23:00.186641Z app/my-loadbalancer/50dc6c495c0c9188 192.168.131.39:2817 10.0.0.1:80 0.000 "
    "0.001 0.000 200 200 34 366 \"GET http://www.example.com:80/ HTTP/1.1\" \"curl/7.46.0\" - - "
    "arn:aws:elasticloadbalancing:us-east-2:123456789012:targetgroup/my-targets/73e2d6bc24d8a067 "
    "\"Root=1-58337262-36d228ad5d99923122bbe354\" \"-\" \"-\" 0 2018-07-02T22:22:48.364000Z \"forward\" \"-\" \"-\" "
    "\"10.0.0.1:80\" \"200\" \"-\" \"-\" TID_1234abcd5678ef90\n"
    "https 2018-07-02T22:23:00.186641Z app/my-loadbalancer/50dc6c495c0c9188 192.168.131.39:2818 10.0.0.1:80 0.086 "
    "0.048 0.037 200 200 0 57 \"GET https://www.example.com:443/ HTTP/1.1\" \"Mozilla/5.0 (X11; Linux)\" "
    "ECDHE-RSA-AES128-GCM-SHA256 TLSv1.2 arn:aws:elasticloadbalancing:us-east-2:123456789012:targetgroup/my-targets/"
    "73e2d6bc24d8a067 \"Root=1-58337281-1d84f3d73c47ec4e58577259\" \"www.example.com\" \"arn:aws:acm:us-east-2:"
    "123456789012:certificate/12345678-1234-1234-1234-123456789012\" 1 2018-07-02T22:22:48.364000Z "
    "\"authenticate,forward\" \"-\" \"-\" \"10.0.0.1:80\" \"200\" \"-\" \"-\"\n"
    "h2 2018-07-02T22:23:00.186641Z app/my-loadbalancer/50dc6c495c0c9188 2001:db8::1:2819 - -1 -1 -1 503 - 0 0 "
    "\"GET https://www.example.com:443/ HTTP/2.0\" \"curl/8.5.0\" - -\n"
    "http 2018-07-02T22:23:01.000000Z app/my-loadbalancer/50dc6c495c0c9188 192.168.131.40:2817 10.0.0.1:80 0.000\n";

// The classic load balancer: HTTP, a TCP listener's request without a browser, HTTPS, a line cut short.
const std::string kElb =
    "2015-05-13T23:39:43.945958Z my-loadbalancer 192.168.131.39:2817 10.0.0.1:80 0.000073 0.001048 0.000057 200 "
    "200 0 29 \"GET http://www.example.com:80/ HTTP/1.1\" \"curl/7.38.0\" - -\n"
    "2015-05-13T23:39:43.945958Z my-loadbalancer 192.168.131.39:2817 10.0.0.1:80 0.001069 0.000028 0.000041 - - 82 "
    "305 \"- - - \" \"-\" - -\n"
    "2015-05-13T23:39:43.945958Z my-loadbalancer 192.168.131.39:2817 10.0.0.1:443 0.001065 0.000015 0.000023 - - 57 "
    "502 \"GET https://www.example.com:443/ HTTP/1.1\" \"Mozilla/5.0 (X11)\" ECDHE-ECDSA-AES128-GCM-SHA256 TLSv1.2\n"
    "2015-05-13T23:39:44.000000Z my-loadbalancer 192.168.131.41:2817 10.0.0.1:80 0.000073 0.001048\n";

// HAProxy's httplog with "capture request header User-Agent" and "... Host": from syslog, from a
// syslog of RFC 5424 times with an IPv6 client, a response capture block, the proxy's own line.
const std::string kHaproxy =
    "Feb  6 12:14:14 localhost haproxy[14389]: 10.0.1.2:33317 [06/Feb/2009:12:14:14.655] http-in static/srv1 "
    "10/0/30/69/109 200 2750 - - ---- 1/1/1/1/0 0/0 {curl/8.5.0|example.com} {text/html} \"GET /index.html HTTP/1.1\"\n"
    "Feb  6 12:14:15 localhost haproxy[14389]: 10.0.1.2:33318 [06/Feb/2009:12:14:15.655] http-in static/srv1 "
    "10/0/30/69/109 200 2750 - - ---- 1/1/1/1/0 0/0 {Mozilla/5.0 (X11; Linux)|example.com} \"GET / HTTP/1.1\"\n"
    "2026-12-18T10:00:00.123456+00:00 lb1 haproxy[99]: [2001:db8::5]:40000 [18/Dec/2026:10:00:00.123] fe be/s1 "
    "0/0/0/1/1 200 5 - - ---- 1/1/0/0/0 0/0 {Wget|www.example.com} \"GET / HTTP/1.1\"\n"
    "Feb  6 12:14:16 localhost haproxy[14389]: Proxy http-in started.\n";

// HAProxy's plain stream ("log stdout format raw"): no syslog header, and first a connection that closed
// before its request, which has no capture block; then its "short" form, the syslog priority straight
// before the client.
const std::string kHaproxyRaw =
    "127.0.0.1:50116 [05/Jan/2027:04:10:29.183] web web/<NOSRV> -1/-1/-1/-1/0 400 0 - - CR-- 1/1/0/0/0 0/0 "
    "\"<BADREQ>\"\n"
    "10.0.1.2:33317 [05/Jan/2027:04:10:29.190] web app/s1 0/0/0/0/0 200 73 - - ---- 1/1/0/0/0 0/0 "
    "{127.0.0.1:8080|curl/8.5.0} \"GET / HTTP/1.1\"\n"
    "<6>10.0.1.3:43078 [05/Jan/2027:04:23:32.465] web app/s1 0/0/0/0/0 200 73 - - ---- 1/1/0/0/0 0/0 "
    "{127.0.0.1:8080|Wget/1.21} \"GET / HTTP/1.1\"\n";

struct NamedCase {
  const char* name;
  LogFormatOptions options;
  const std::string* log;
  const char* told;  // what auto tells the log by
  Lines expected;    // at limit 1
  std::uint64_t lines, unshaped, otherEvents;
};

TEST(NamedFormats, EachReadsItsLogAsItsServerWritesIt) {
  const NamedCase cases[] = {
      {"IIS", named("w3c"), &kIis, "w3c", {"192.0.2.10 - 2", "2001:db8::7 - 1"}, 13, 1, 0},
      {"W3C fields changed", named("w3c"), &kW3cChanged, "w3c", {"192.0.2.1 - 2", "192.0.2.2 - 1"}, 6, 0, 0},
      {"CloudFront", named("cloudfront"), &kCloudFront, "cloudfront", {"192.0.2.100 - 2", "2001:db8::100 - 1"}, 7, 1, 0},
      {"Zeek TSV", named("zeek"), &kZeekTsv, "zeek", {"192.168.1.5 - 2", "192.168.1.6 - 1"}, 14, 1, 0},
      {"Zeek JSON", named("zeek"), &kZeekJson, "zeek", {"192.168.1.5 - 2", "2001:db8::5 - 1"}, 5, 2, 0},
      {"Suricata", named("suricata"), &kSuricata, "suricata", {"10.0.0.5 - 2"}, 6, 2, 2},
      {"Caddy", named("caddy"), &kCaddy, "caddy", {"10.0.0.9 - 1", "203.0.113.5 - 2"}, 4, 1, 0},
      {"Traefik", named("traefik"), &kTraefik, "traefik", {"192.0.2.44 - 2", "192.0.2.45 - 2"}, 5, 1, 0},
      {"ALB", named("alb"), &kAlb, "alb", {"192.168.131.39 - 2", "2001:db8::1 - 1"}, 4, 1, 0},
      {"ELB", named("elb"), &kElb, "elb", {"192.168.131.39 - 3"}, 4, 1, 0},
      {"HAProxy", named("haproxy"), &kHaproxy, "haproxy", {"10.0.1.2 - 2", "2001:db8::5 - 1"}, 4, 1, 0},
      {"HAProxy, the second capture", named("haproxy", 2), &kHaproxy, "haproxy",
       {"10.0.1.2 - 1", "2001:db8::5 - 1"}, 4, 1, 0},
      {"HAProxy, a plain stream", named("haproxy", 2), &kHaproxyRaw, "haproxy", {"10.0.1.2 - 1", "10.0.1.3 - 1"},
       3, 1, 0},
  };
  testing::TempDir dir;
  for (const NamedCase& c : cases) {
    const std::string path = dir.write("log", *c.log);
    EXPECT_EQ(logscan_detail::guessLogFormat(*c.log), c.told) << c.name;
    LogFormatOptions automatic = c.options;
    automatic.format = "auto";
    // One thread; three on small chunks; a file the workers read in ranges; each format told by auto.
    for (int road = 0; road < 4; ++road) {
      LogScan scan(road == 0 ? 1 : 3, road == 0 ? 0 : 256);
      scan.setFormat(LogFormat(road == 3 ? automatic : c.options));
      const LogInputCounts counts = road >= 2 ? scan.addFile(path) : scan.addText(*c.log);
      EXPECT_EQ(scan.resultLines("1"), c.expected) << c.name << ", road " << road;
      EXPECT_EQ(counts.lines, c.lines) << c.name << ", road " << road;
      EXPECT_EQ(counts.unshapedLines, c.unshaped) << c.name << ", road " << road;
      EXPECT_EQ(counts.otherEvents, c.otherEvents) << c.name << ", road " << road;
      EXPECT_EQ(counts.toldFormat, road == 3 ? c.told : "") << c.name;
    }
  }
}

TEST(NamedFormats, BrowsersReadAsOtherLogsWriteThem) {
  const struct {
    LogFormatOptions options;
    const std::string* log;
    std::string address;
    Lines browsers;
  } cases[] = {
      {named("w3c"), &kIis, "192.0.2.10", {"curl/8.5.0", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}},
      {named("cloudfront"), &kCloudFront, "192.0.2.100", {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Mozilla/5.0%20(Windows)"}},
      {named("zeek"), &kZeekTsv, "192.168.1.5", {"Bot\\x09v1", "Mozilla/5.0 (X11; Linux x86_64)"}},
      {named("zeek"), &kZeekJson, "192.168.1.5", {"Mozilla/5.0 \"q\"", "Wget"}},
      {named("caddy"), &kCaddy, "10.0.0.9", {"Firefox \"x\""}},
  };
  for (const auto& c : cases) {
    LogScan scan(1);
    scan.setFormat(LogFormat(c.options));
    scan.addText(*c.log);
    EXPECT_EQ(scan.keysOf({c.address}), std::vector<Lines>{c.browsers}) << c.options.format;
  }
}

// The columns of a W3C log change twice, far into it, so that a header stands in the middle of the
// chunks that other workers read; every road gives the counts of one thread reading in order.
TEST(NamedFormats, AHeaderThatNamesOtherColumnsPartWayHoldsForTheLinesAfterIt) {
  std::string log = "#Version: 1.0\n#Fields: date time c-ip cs(User-Agent)\n";
  std::uint64_t lines = 2;
  for (int i = 0; i < 3000; ++i, ++lines) log += "2026-12-18 10:00:00 10.0.0." + std::to_string(i % 50) + " A" + std::to_string(i % 3) + "\n";
  log += "#Fields: date time cs(User-Agent) c-ip\n";
  ++lines;
  for (int i = 0; i < 3000; ++i, ++lines) log += "2026-12-18 10:00:00 B" + std::to_string(i % 3) + " 10.0.1." + std::to_string(i % 40) + "\n";
  log += "#Fields: date time c-ip cs(User-Agent)\n";
  ++lines;
  for (int i = 0; i < 1000; ++i, ++lines) log += "2026-12-18 10:00:00 10.0.2." + std::to_string(i % 7) + " C\n";
  // Read by the first columns throughout, the middle part would list "B0".."B2" as addresses.
  Lines expected;
  for (int i = 0; i < 50; ++i) expected.push_back("10.0.0." + std::to_string(i) + " - 3");
  for (int i = 0; i < 40; ++i) expected.push_back("10.0.1." + std::to_string(i) + " - 3");
  for (int i = 0; i < 7; ++i) expected.push_back("10.0.2." + std::to_string(i) + " - 1");
  std::sort(expected.begin(), expected.end());
  testing::TempDir dir;
  const std::string path = dir.write("u_ex261218.log", log);
  const LogFormat w3c(named("w3c"));
  for (int road = 0; road < 4; ++road) {
    LogScan scan(road == 0 ? 1 : 4, 4096);
    scan.setFormat(w3c);
    const LogInputCounts counts = road == 0 || road == 1 ? scan.addFile(path) : road == 2 ? testing::scanThroughPipe(scan, log) : scan.addText(log);
    Lines results = scan.resultLines("1");
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, expected) << "road " << road;
    EXPECT_EQ(counts.lines, lines) << "road " << road;
    EXPECT_EQ(counts.unshapedLines, 0u) << "road " << road;
  }
  // The HTML report's second reading counts the lines by the same columns.
  RequestCounts requests(w3c);
  requests.addFile(path);
  EXPECT_EQ(requests.requestsOf("10.0.1.3", "B0"), 25u);
  EXPECT_EQ(requests.requestsOf("10.0.2.0", "C"), 143u);
}

TEST(NamedFormats, OptionsThatAFormatCannotTakeAreRefused) {
  const struct {
    LogFormatOptions options;
    std::string says;
  } cases[] = {
      {named("w3c", 2), "--capture-index applies to --log-format haproxy only"},
      {named("auto", 2), ""},
      {[] {
         LogFormatOptions o = named("alb");
         o.forwardedClient = true;
         o.trustedProxies = "10.0.0.0/8";
         return o;
       }(),
       "the alb format has no X-Forwarded-For field"},
      {[] {
         LogFormatOptions o = named("cloudfront");
         o.forwardedClient = true;
         o.trustedProxies = "10.0.0.0/8";
         return o;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    try {
      const LogFormat f(c.options);
      EXPECT_TRUE(c.says.empty()) << c.options.format << ": no error, expected " << c.says;
    } catch (const LogFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_FALSE(c.says.empty()) << e.what();
    }
  }
}

TEST(NamedFormats, CloudFrontsViewerBehindAProxyIsItsForwardedFor) {
  LogFormatOptions o = named("cloudfront");
  o.forwardedClient = true;
  o.trustedProxies = "198.51.100.0/24";
  std::string line = cloudFrontLine("198.51.100.9", "curl/7.1");
  line.replace(line.find("\t0.001\t-\t") + 7, 1, "203.0.113.70");
  LogScan scan(1);
  scan.setFormat(LogFormat(o));
  scan.addText(line + cloudFrontLine("192.0.2.1", "curl/7.1"));
  EXPECT_EQ(scan.resultLines("1"), (Lines{"192.0.2.1 - 1", "203.0.113.70 - 1"}));
}

std::string combined(const std::string& host, const std::string& agent, const std::string& tail = "") {
  return host + " - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 512 \"-\" \"" + agent + "\"" + tail + "\n";
}

// What the first lines of a log say against the default rule: most, more than half of them.
TEST(NamedFormats, SignsThatTheDefaultRuleMisreadsALog) {
  const struct {
    const char* name;
    std::string log;
    std::string looksLike, noAddress, numeric;
  } cases[] = {
      {"combined", combined("192.0.2.1", "A") + combined("2001:db8::1", "B"), "", "", ""},
      {"empty", "", "", "", ""},
      // The default rule takes the browser from the escaped quote on.
      {"an escaped quote in the browser", combined("192.0.2.1", "A \\\"q\\\" 7"), "", "", " 7"},
      {"an escaped quote and a word", combined("192.0.2.1", "A \\\"q\\\" v7"), "", "", ""},
      {"JSON lines", "{\"remote_addr\":\"192.0.2.1\",\"http_user_agent\":\"A\"}\n", "json", "", ""},
      {"IIS", kIis, "w3c", "", ""},
      {"Zeek", kZeekTsv, "zeek", "", ""},
      {"Suricata", kSuricata, "suricata", "", ""},
      {"vhost_combined", "www.example:443 " + combined("192.0.2.1", "A"), "vhost_combined", "", ""},
      {"host names in the first field", combined("client1.example", "A") + combined("client2.example", "B"), "",
       "client1.example", ""},
      {"one line in two without an address", combined("client1.example", "A") + combined("192.0.2.1", "B"), "", "", ""},
      {"nginx with $request_time after the browser", combined("192.0.2.1", "A", " rt=0.00") +
       combined("192.0.2.1", "A", " rt=0.12 uct=\"0.000\""), "", "", " rt=0.00"},
      {"a duration in microseconds", combined("192.0.2.1", "A", " 50") + combined("192.0.2.1", "A", " 61"), "", "", " 50"},
      {"timings with units and a missing one", combined("192.0.2.1", "A", " 35ms -"), "", "", " 35ms -"},
      {"a word after the browser is no number", combined("192.0.2.1", "A", " www.example") + combined("192.0.2.1", "A", " 5"),
       "", "", ""},
  };
  for (const auto& c : cases) {
    const logscan_detail::ShapeSigns signs = logscan_detail::shapeSigns(c.log);
    EXPECT_EQ(signs.looksLike, c.looksLike) << c.name;
    EXPECT_EQ(signs.firstFieldNoAddress, c.noAddress) << c.name;
    EXPECT_EQ(signs.numericBrowser, c.numeric) << c.name;
  }
  // The signs come with each input's counts under the default rule only; the results stay as read.
  LogScan scan(1);
  const LogInputCounts counts = scan.addText(combined("192.0.2.1", "A", " rt=0.00") + combined("192.0.2.1", "A", " rt=0.10"));
  EXPECT_EQ(counts.numericBrowser, " rt=0.00");
  EXPECT_EQ(scan.resultLines("1"), Lines{"192.0.2.1 - 2"});
  LogScan formatted(1);
  formatted.setFormat(LogFormat(named("w3c")));
  EXPECT_EQ(formatted.addText(kIis).looksLike, "");
}

}  // namespace
}  // namespace kelvane
