// The flow tools' text records: columns by their header's names, values as the tools print them.
#include "watch/flows/flow_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

// Feeds lines of text as argus, pmacct and nfdump print them to a reader and checks the records
// that reach the sink. The reader is given its format, learns the CSV columns from the header line
// and takes one line at a time, so an nfdump record spread over many lines is put together across
// calls. Further tests cover the time zone of printed times and the telling of a format from the
// first bytes of its content.
struct Collect : FlowSink {
  std::vector<FlowRecord> records;
  void flow(const FlowRecord& r) override { records.push_back(r); }
};

// The expectations describe the first record. The second of a two-way line is checked in the loop,
// against values that both such cases share.
struct Case {
  const char* name;
  FlowFormat format;
  std::vector<std::string> lines;
  std::size_t records;
  // Records refused, not always single lines: the nfdump object with a nonsense address counts
  // once. Header lines do not count.
  std::uint64_t badLines;
  std::uint8_t ttl;          // of the first record; 0: none
  std::uint64_t packets;     // of the first record
  // Names and hexadecimal are resolved: "http" is 80, and argus's 0x0008 in an ICMP line is 8.
  std::uint16_t sourcePort;  // of the first record
};

TEST(FlowText, ReadsEachToolsRecords) {
  const std::vector<Case> cases = {
      // ---- argus: ra -n -u -c , -s stime saddr daddr proto sport dport sttl pkts ----
      {"argus as ra prints it",
       FlowFormat::kArgus,
       {"StartTime,SrcAddr,DstAddr,Proto,Sport,Dport,sTtl,TotPkts", "1700000000.123456,192.0.2.1,10.0.0.1,tcp,40000,80,63,12"},
       1, 0, 63, 12, 40000},
      {"argus columns in another order, port names, IPv6",
       FlowFormat::kArgus,
       {"SrcAddr,Sport,sTtl,Proto,DstAddr,Dport,TotPkts,StartTime", "2001:db8::1,http,127,udp,2001:db8::2,domain,3,1700000000"},
       1, 0, 127, 3, 80},
      {"argus: the source's packets before the total",
       FlowFormat::kArgus,
       {"StartTime,SrcAddr,DstAddr,Proto,Sport,Dport,sTtl,TotPkts,SrcPkts", "1700000000,192.0.2.1,10.0.0.1,tcp,1,2,63,12,5"},
       1, 0, 63, 5, 1},
      {"argus: a two-way record gives each end its own packets and TTL",
       FlowFormat::kArgus,
       {"StartTime,SrcAddr,DstAddr,Proto,Sport,Dport,sTtl,dTtl,SrcPkts,DstPkts", "1700000000,192.0.2.1,10.0.0.1,udp,40000,53,63,64,5,4"},
       2, 0, 63, 5, 40000},
      {"argus: the destination's packets taken from the total",
       FlowFormat::kArgus,
       {"StartTime,SrcAddr,DstAddr,Proto,Sport,Dport,sTtl,dTtl,TotPkts,DstPkts", "1700000000,192.0.2.1,10.0.0.1,udp,40000,53,63,,9,4"},
       2, 0, 63, 5, 40000},
      {"argus: a line that is no record, and one without a TTL",
       FlowFormat::kArgus,
       {"StartTime,SrcAddr,DstAddr,Proto,Sport,Dport,sTtl,TotPkts", "garbage,,", "1700000000,192.0.2.1,10.0.0.1,icmp,0x0008,0x0000,,1"},
       1, 1, 0, 1, 8},
      // ---- pmacct's print plugin ----
      {"pmacct CSV with a TTL primitive",
       FlowFormat::kPmacct,
       {"SRC_IP,DST_IP,SRC_PORT,DST_PORT,PROTOCOL,TIMESTAMP_START,TIMESTAMP_END,TTL,PACKETS,BYTES",
        "192.0.2.1,10.0.0.1,40000,443,tcp,2024-01-02 03:04:05.250000,2024-01-02 03:04:06.000000,63,7,700"},
       1, 0, 63, 7, 40000},
      // ---- nfdump -o json ----
      {"nfdump JSON over several lines",
       FlowFormat::kNfdump,
       {"[", "{", "\t\"type\" : \"FLOW\",", "\t\"t_first\" : \"2024-01-02T03:04:05.250\",", "\t\"proto\" : 6,",
        "\t\"src4_addr\" : \"192.0.2.1\",", "\t\"dst4_addr\" : \"10.0.0.1\",", "\t\"src_port\" : 40000,", "\t\"dst_port\" : 80,",
        "\t\"in_packets\" : 9,", "\t\"ip_minttl\" : 62,", "\t\"ip_maxttl\" : 63", "}, {", "\"src4_addr\" : \"nonsense\"", "}", "]"},
       1, 1, 62, 9, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowTextReader reader(c.format);
    Collect sink;
    for (const std::string& line : c.lines) reader.line(line, sink);
    reader.finish();
    // Ends the test on a mismatch, since the lines below index into the records.
    ASSERT_EQ(sink.records.size(), c.records);
    EXPECT_EQ(reader.badLines(), c.badLines);
    const FlowRecord& r = sink.records[0];
    if (c.records == 2) {
      // The other direction: from the destination, to the source's port.
      const FlowRecord& back = sink.records[1];
      EXPECT_EQ(back.source, r.destination);
      EXPECT_EQ(back.destination, r.source);
      EXPECT_EQ(back.sourcePort, 53);
      // Printed as DstPkts in both cases. Where there is no SrcPkts column the first record gets
      // the rest of the total, 9 - 4 = 5.
      EXPECT_EQ(back.packets, 4u);
      // One case prints a dTtl of 64 and the other leaves it empty, so the reverse record has a
      // TTL exactly when it is 64. The forward 63 must not be lent to it.
      EXPECT_EQ(back.hasTtl, back.maxTtl == 64);
    }
    EXPECT_EQ(r.hasTtl, c.ttl != 0);
    // With a TTL range, as in the nfdump case, this is the lesser one, 62 and not 63.
    EXPECT_EQ(r.minTtl, c.ttl);
    EXPECT_EQ(r.packets, c.packets);
    EXPECT_EQ(r.sourcePort, c.sourcePort);
  }
}

TEST(FlowText, TimesAreUtc) {
  FlowTextReader reader(FlowFormat::kPmacct);
  Collect sink;
  reader.line("SRC_IP,DST_IP,PROTOCOL,TIMESTAMP_START,PACKETS", sink);
  reader.line("192.0.2.1,10.0.0.1,udp,2024-01-02 03:04:05.250000,1", sink);
  ASSERT_EQ(sink.records.size(), 1u);
  // 03:04:05 read as UTC is 1704164645 s, and the .250000 adds 250'000'000 ns. Reading it as local
  // time would shift the result by the machine's offset.
  EXPECT_EQ(sink.records[0].startNs, 1704164645'250'000'000);
}

TEST(FlowText, FormatsAreToldByContent) {
  // The length is given because the bytes begin with a zero, which would end a plain string at
  // once. They are version 10 and a length of 16.
  EXPECT_EQ(flowFormatOf(std::string_view("\0\x0a\0\x10", 4)), FlowFormat::kIpfix);
  EXPECT_EQ(flowFormatOf("StartTime,SrcAddr,DstAddr\n1,2,3"), FlowFormat::kArgus);
  EXPECT_EQ(flowFormatOf("SRC_IP,DST_IP,PACKETS\n"), FlowFormat::kPmacct);
  // White space before the bracket is skipped.
  EXPECT_EQ(flowFormatOf("  [\n{"), FlowFormat::kNfdump);
  // kAuto as an answer means that no format was recognised.
  EXPECT_EQ(flowFormatOf("hello"), FlowFormat::kAuto);
}

}  // namespace
}  // namespace kelvane
