// Flow sources: files told by their content, and UDP sockets on loopback, each run on a thread of its
// own into one shared state while another thread reviews, then closed: request, wake, join.
#include "watch/flows/flow_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"
#include "watch/flows/flow_feed.h"
#include "watch/flows/tests/flow_builder.h"

namespace kelvane {
namespace {

using test::Bytes;
using test::cat;
using test::put;

// Runs flow sources from end to end: temporary files whose format is told from their content, and
// two UDP sockets on loopback that feed one shared watch state. The messages come in a pair, a
// template and data records that fit it, and the template has to go first. The socket test follows
// the order that a live source needs: open, run on a thread, send, wait until the feeds have
// counted everything, close, then join.
Bytes tmplMessage() {
  return test::ipfix(1000, 1, test::set(2, test::templateRecord(256, {{8, 4}, {4, 1}, {2, 4}, {192, 1}})));
}
// A message of n records from 192.0.2.<last>, UDP, 2 packets each, TTL 63.
Bytes dataMessage(std::uint8_t last, int n) {
  Bytes records;
  // 10 bytes a record, in the template's order: source 4, protocol 1, packets 4, TTL 1.
  for (int i = 0; i < n; ++i) records = cat({records, Bytes{192, 0, 2, last, 17, 0, 0, 0, 2, 63}});
  return test::ipfix(1000, 1, test::set(256, records));
}

struct Count : FlowSink {
  std::uint64_t records = 0;
  void flow(const FlowRecord&) override { ++records; }
};

TEST(FlowSource, FilesAreToldByTheirContent) {
  kelvane::testing::TempDir dir;
  const Bytes ipfix = cat({tmplMessage(), dataMessage(1, 3), dataMessage(2, 2)});
  struct Case {
    const char* name;
    std::string content;
    FlowFormat format;
    bool ok;
    std::uint64_t records;
  };
  const Case cases[] = {
      {"ipfix", std::string(ipfix.begin(), ipfix.end()), FlowFormat::kAuto, true, 5},
      {"argus", "StartTime,SrcAddr,DstAddr,Proto,Sport,Dport,sTtl,TotPkts\n1,192.0.2.1,10.0.0.1,udp,1,2,63,4\n", FlowFormat::kAuto, true, 1},
      {"a CSV without its header, named", "192.0.2.1,10.0.0.1\n", FlowFormat::kPmacct, true, 0},
      {"empty", "", FlowFormat::kAuto, true, 0},
      {"no flow format", "hello\n", FlowFormat::kAuto, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named after the case, with no telling extension, so kAuto has just the content
    // to go by.
    const std::string path = dir.write(c.name, c.content);
    auto source = FlowSource::open(path, c.format, 0);
    EXPECT_FALSE(source->live());
    Count sink;
    // An empty file is a good run of no records, while content of no known format makes run()
    // return false.
    EXPECT_EQ(source->run(sink), c.ok) << source->errorText();
    EXPECT_EQ(sink.records, c.records);
  }
  // A file that cannot be opened is reported earlier, by a throw from open() and not by run().
  EXPECT_THROW(FlowSource::open(dir.file("missing"), FlowFormat::kAuto, 0), FlowSourceError);
}

TEST(FlowSource, AFileCutInsideAMessageIsCounted) {
  kelvane::testing::TempDir dir;
  Bytes ipfix = cat({tmplMessage(), dataMessage(1, 3)});
  // The data message is 50 bytes, 16 of header, 4 of set header and 30 of records. With 45 left it
  // is not whole, so none of its 3 records is read, not even the two that are complete.
  ipfix.resize(ipfix.size() - 5);
  const std::string path = dir.write("cut.ipfix", std::string(ipfix.begin(), ipfix.end()));
  auto source = FlowSource::open(path, FlowFormat::kAuto, 0);
  Count sink;
  EXPECT_TRUE(source->run(sink));
  EXPECT_EQ(sink.records, 0u);
  EXPECT_EQ(source->counts().cutMessage, 1u);
}

void sendTo(std::uint16_t port, const std::vector<Bytes>& messages) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // One socket sends them all, so they share a source port and the reader takes template and data
  // as coming from one exporter.
  for (const Bytes& m : messages) ::sendto(s, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(s);
}

TEST(FlowSource, UdpSocketsOnThreadsFeedOneWatch) {
  WatchShared shared;
  shared.setCollectEvidence(true);
  shared.createTally();
  std::vector<std::unique_ptr<FlowSource>> sources;
  std::vector<std::unique_ptr<FlowFeed>> feeds;
  for (int i = 0; i < 2; ++i) {
    // Port 0 lets the kernel choose a free one, which boundPort() then tells the sender.
    sources.push_back(FlowSource::open("udp:127.0.0.1:0", FlowFormat::kAuto, 0));
    ASSERT_TRUE(sources.back()->live());
    ASSERT_NE(sources.back()->boundPort(), 0);
    feeds.push_back(std::make_unique<FlowFeed>(shared, LinkFacts{}));
  }
  std::vector<std::thread> threads;
  // i is captured by value because the loop moves on while the thread runs. Both vectors are
  // complete by now, so no push_back can move their elements under a running thread.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&, i] { EXPECT_TRUE(sources[i]->run(*feeds[i])); });
  // Each socket hears one exporter: its template, then 10 messages of 20 records.
  for (int i = 0; i < 2; ++i) {
    std::vector<Bytes> messages = {tmplMessage()};
    for (int k = 0; k < 10; ++k) messages.push_back(dataMessage(static_cast<std::uint8_t>(i + 1), 20));
    sendTo(sources[i]->boundPort(), messages);
  }
  // Reviews meanwhile, as the main thread of watch takes them.
  EXPECT_TRUE(kelvane::testing::waitUntil([&] {
    (void)shared.snapshotTally();
    // 10 messages of 20 records each. Closing before both feeds reach 200 could leave datagrams
    // unread in a socket.
    return feeds[0]->counts().flows == 200 && feeds[1]->counts().flows == 200;
  }));
  // Close comes before join: a live source runs until it is closed, so joining first would wait
  // forever.
  for (auto& source : sources) source->close();
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 2; ++i) {
    const FlowSourceCounts c = sources[i]->counts();
    // The template message and 10 of data.
    EXPECT_EQ(c.datagrams, 11u);
    EXPECT_EQ(c.kernelDrops, 0u);
    EXPECT_EQ(c.messages.records, 200u);
    EXPECT_EQ(c.messages.rejectedTotal(), 0u);
  }
  const auto snapshot = shared.snapshotTally();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->total, 800u);  // 400 records of 2 suspect packets
  const auto one = shared.evidenceOf(0xC0000201);
  ASSERT_TRUE(one);
  // This source's half: 200 records of 2 packets.
  EXPECT_EQ(one->datagrams, 400u);
  EXPECT_EQ(one->ttls[0], 63);
  // A closed source's next run ends at once.
  Count nothing;
  EXPECT_TRUE(sources[0]->run(nothing));
}

}  // namespace
}  // namespace kelvane
