// The IPFIX and NetFlow v9 reader against messages of the RFCs' shapes: templates, withdrawals,
// options and sampling, variable-length and enterprise elements, and the ways input lies.
#include "watch/flows/flow_messages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "watch/flows/tests/flow_builder.h"

namespace kelvane {
namespace {

using test::Bytes;
using test::cat;
using test::put;

// Feeds hand-built IPFIX and NetFlow v9 messages to a reader and checks the records it passes to a
// sink, along with its counts of rejected input. The reader keeps state between messages, namely
// templates, sampling and start times from options records, and data sets held until their
// template comes, so the order of messages is part of most tests. A table covers the shapes of
// valid and damaged input, and the later tests look at single fields, times, the separation of
// exporters and the memory bounds.
struct Collect : FlowSink {
  std::vector<FlowRecord> records;
  void flow(const FlowRecord& r) override { records.push_back(r); }
};

// RFC 7011's example template of Appendix A.2.1 with a protocol, ports and TTLs: source, destination,
// protocol, ports, packets, octets, minimumTTL, maximumTTL.
Bytes flowTemplate(std::uint16_t id = 256) {
  // The lengths add up to 23 bytes a record. flowRecord writes its values in this same order and
  // these sizes, so a change to one needs the same change in the other.
  return test::set(2, test::templateRecord(id, {{8, 4}, {12, 4}, {4, 1}, {7, 2}, {11, 2}, {2, 4}, {1, 4}, {52, 1}, {53, 1}}));
}
Bytes flowRecord(std::uint32_t source, std::uint32_t packets, std::uint8_t minTtl, std::uint8_t maxTtl) {
  Bytes b;
  put(b, source, 4);
  put(b, 0x0A000001, 4);  // 10.0.0.1
  put(b, 6, 1);
  put(b, 40000, 2);
  put(b, 80, 2);
  put(b, packets, 4);
  // Octets are derived, 100 to a packet, so a record of 3 packets must read back as 300 octets.
  put(b, packets * 100, 4);
  put(b, minTtl, 1);
  put(b, maxTtl, 1);
  return b;
}
// The set's id names the template that describes its records, so id here has to match the one
// given to flowTemplate.
Bytes flowData(std::initializer_list<Bytes> records, std::uint16_t id = 256) { return test::set(id, cat(records)); }
Bytes fb(std::uint16_t id, Bytes body) { return test::set(id, body); }

constexpr std::uint32_t kA = 0xC0000201;  // 192.0.2.1
constexpr std::uint32_t kB = 0xC0000202;

// One sequence of messages for a fresh reader, and what must be left after the last of them.
struct Case {
  const char* name;
  std::vector<Bytes> messages;
  std::size_t records;
  // After scaling by any sampling interval: 3 packets sampled 1 in 100 count as 300. A record
  // whose template has no packet count, such as the one with just a source and a TTL, counts as 1.
  std::uint64_t packets;  // of all records
  // Reasons left out are expected to be 0, so an empty map says that nothing at all was rejected.
  std::map<FlowRejection, std::uint64_t> rejected;
  // Options templates count too, which is why the sampling cases end with 2.
  std::size_t templatesAtEnd;
};

// The byte lists follow the wire format. A field length of 65535 means that the value carries its
// own length, in one byte (3, then "eth") or as 255 and two bytes (255, 0, 2, then "ab"). A
// template record with no fields is a withdrawal, and with id 2 it withdraws the data templates
// together. In the v9 options template 1, 44 is id 300, and the two 4s after it are the byte
// lengths of its scope and option fields, not field counts.
std::vector<Case> cases() {
  const Bytes tmpl = flowTemplate();
  // The damaged messages are valid ones with a byte changed. m[3] is the low byte of the message
  // length, so 40 is claimed for 16 bytes. m[19] is the low byte of the first set's length, after
  // the 16-byte header and the 2-byte set id, so 200 is claimed for a set of 12. The template
  // whose fields are all of length 0 would make records of 0 bytes, and reading a data set by it
  // would never advance.
  return {
      // ---- templates and data ----
      {"template then data", {test::ipfix(1000, 1, cat({tmpl, flowData({flowRecord(kA, 3, 63, 63), flowRecord(kB, 2, 64, 64)})}))}, 2, 5, {}, 1},
      {"data before its template is held and read when it comes",
       {test::ipfix(1000, 1, flowData({flowRecord(kA, 3, 63, 63)})), test::ipfix(1001, 1, tmpl)}, 1, 3, {}, 1},
      {"data never followed by its template is dropped at the end",
       {test::ipfix(1000, 1, flowData({flowRecord(kA, 3, 63, 63)}))}, 0, 0, {{FlowRejection::kNoTemplate, 1}}, 0},
      {"a held set gives up once it waited too long",
       {test::ipfix(1000, 1, flowData({flowRecord(kA, 3, 63, 63)})), test::ipfix(1000 + kFlowPendingSeconds + 1, 1, tmpl)},
       0, 0, {{FlowRejection::kNoTemplate, 1}}, 1},
      {"templates are per observation domain",
       {test::ipfix(1000, 1, tmpl), test::ipfix(1000, 2, flowData({flowRecord(kA, 3, 63, 63)}))}, 0, 0,
       {{FlowRejection::kNoTemplate, 1}}, 1},
      {"padding after the last record is no record",
       {test::ipfix(1000, 1, cat({tmpl, test::set(256, cat({flowRecord(kA, 1, 64, 64), Bytes(3, 0)}))}))}, 1, 1, {}, 1},
      // ---- withdrawal and replacement ----
      {"a withdrawn template reads no more data",
       {test::ipfix(1000, 1, tmpl), test::ipfix(1001, 1, test::set(2, test::templateRecord(256, {}))),
        test::ipfix(1002, 1, flowData({flowRecord(kA, 3, 63, 63)}))},
       0, 0, {{FlowRejection::kNoTemplate, 1}}, 0},
      {"withdrawing all templates (id 2) leaves the options templates",
       {test::ipfix(1000, 1, cat({tmpl, flowTemplate(257), test::set(3, test::optionsRecord(258, 1, {{149, 4}, {34, 4}}))})),
        test::ipfix(1001, 1, test::set(2, test::templateRecord(2, {})))},
       0, 0, {}, 1},
      {"a new definition replaces the old one",
       {test::ipfix(1000, 1, tmpl), test::ipfix(1001, 1, test::set(2, test::templateRecord(256, {{8, 4}, {192, 1}}))),
        test::ipfix(1002, 1, test::set(256, cat({Bytes{192, 0, 2, 1, 62}})))},
       1, 1, {}, 1},
      // ---- options and sampling ----
      {"an options record's sampling interval scales later records",
       {test::ipfix(1000, 1, cat({test::set(3, test::optionsRecord(300, 1, {{149, 4}, {305, 4}})),
                                  test::set(300, cat({Bytes{0, 0, 0, 1, 0, 0, 0, 100}})), tmpl,
                                  flowData({flowRecord(kA, 3, 63, 63)})}))},
       1, 300, {}, 2},
      // ---- element encodings ----
      {"variable-length and enterprise elements are stepped over",
       {test::ipfix(1000, 1, cat({test::set(2, test::templateRecord(256, {{8, 4}, {82, 65535}, {0x8000 | 7, 2}, {96, 65535}, {192, 1}})),
                                  test::set(256, cat({Bytes{192, 0, 2, 1}, Bytes{3, 'e', 't', 'h'}, Bytes{0, 9},
                                                      Bytes{255, 0, 2, 'a', 'b'}, Bytes{62}}))}))},
       1, 1, {}, 1},
      {"reduced-size counters read as their length says",
       {test::ipfix(1000, 1, cat({test::set(2, test::templateRecord(256, {{8, 4}, {2, 2}})), test::set(256, Bytes{192, 0, 2, 1, 1, 0})}))},
       1, 256, {}, 1},
      {"a biflow's reverse direction is a flow of the destination (RFC 5103)",
       {test::ipfix(1000, 1, cat({test::set(2, test::templateRecord(256, {{8, 4}, {12, 4}, {2, 4}, {0x8000 | 2, 4}, {192, 1}, {0x8000 | 192, 1}})),
                                  test::set(256, Bytes{192, 0, 2, 1, 10, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 4, 63, 64})}))},
       2, 7, {}, 1},
      // ---- NetFlow v9 ----
      {"NetFlow v9 template and data",
       {test::netflowV9(60000, 1000, 7, cat({test::set(0, test::templateRecord(256, {{8, 4}, {12, 4}, {4, 1}, {2, 4}, {22, 4}, {21, 4}})),
                                             test::set(256, cat({Bytes{192, 0, 2, 1, 10, 0, 0, 1, 17}, Bytes{0, 0, 0, 4},
                                                                 Bytes{0, 0, 0xC3, 0x50}, Bytes{0, 0, 0xEA, 0x60}}))}))},
       1, 4, {}, 1},
      {"NetFlow v9 options template with SAMPLING_INTERVAL",
       {test::netflowV9(60000, 1000, 7,
                        cat({test::set(1, cat({Bytes{1, 44, 0, 4, 0, 4}, Bytes{0, 1, 0, 4}, Bytes{0, 34, 0, 4}})),
                             test::set(300, Bytes{0, 0, 0, 0, 0, 0, 0, 10}),
                             test::set(0, test::templateRecord(256, {{8, 4}, {2, 4}})), test::set(256, Bytes{192, 0, 2, 1, 0, 0, 0, 2})}))},
       1, 20, {}, 2},
      // ---- bad input ----
      {"a message shorter than its header", {Bytes{0, 10, 0, 16, 0}}, 0, 0, {{FlowRejection::kShortMessage, 1}}, 0},
      {"an unknown version", {Bytes{0, 5, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, 0, 0, {{FlowRejection::kUnknownVersion, 1}}, 0},
      {"a length that is not the message's", {[] { Bytes m = test::ipfix(1, 1, {}); m[3] = 40; return m; }()}, 0, 0,
       {{FlowRejection::kBadLength, 1}}, 0},
      {"a set longer than the message", {[] { Bytes m = test::ipfix(1, 1, test::set(256, Bytes(8, 0))); m[19] = 200; return m; }()}, 0, 0,
       {{FlowRejection::kBadSet, 1}}, 0},
      {"a template of no length cannot loop", {test::ipfix(1, 1, test::set(2, test::templateRecord(256, {{8, 0}, {12, 0}})))}, 0, 0,
       {{FlowRejection::kBadTemplate, 1}}, 0},
      {"a template id below 256", {test::ipfix(1, 1, test::set(2, test::templateRecord(255, {{8, 4}})))}, 0, 0,
       {{FlowRejection::kBadTemplate, 1}}, 0},
      {"a template cut short", {test::ipfix(1, 1, test::set(2, Bytes{1, 0, 0, 9, 0, 8, 0, 4}))}, 0, 0,
       {{FlowRejection::kBadTemplate, 1}}, 0},
  };
}

TEST(FlowMessages, ReadsTheRfcShapesAndCountsEveryRejection) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, since templates or held sets left from one case would change the
    // next.
    FlowMessageReader reader;
    Collect sink;
    for (const Bytes& m : c.messages) reader.read(m.data(), m.size(), FlowExporter{}, sink);
    // Taken before finish(), so that it shows what the messages alone left behind.
    const std::size_t templates = reader.templates();
    // A set still waiting for its template is given up here and counted as kNoTemplate, so the
    // rejection counts are complete only after this call.
    reader.finish();
    EXPECT_EQ(sink.records.size(), c.records);
    std::uint64_t packets = 0;
    for (const FlowRecord& r : sink.records) packets += r.packets;
    EXPECT_EQ(packets, c.packets);
    // Goes through every reason, not just the expected ones, so that input rejected for a wrong
    // reason fails the case as well.
    for (std::size_t i = 0; i < kFlowRejections; ++i) {
      const auto why = static_cast<FlowRejection>(i);
      const auto want = c.rejected.find(why);
      EXPECT_EQ(reader.counts().rejected[i], want == c.rejected.end() ? 0 : want->second) << flowRejectionName(why);
    }
    EXPECT_EQ(templates, c.templatesAtEnd);
  }
}

TEST(FlowMessages, RecordsCarryTheirFields) {
  FlowMessageReader reader;
  Collect sink;
  // Template and data share one message: sets are read in order, so the template is known by the
  // time its data comes.
  const Bytes m = test::ipfix(1000, 1, cat({flowTemplate(), flowData({flowRecord(kA, 3, 62, 63)})}));
  reader.read(m.data(), m.size(), FlowExporter{}, sink);
  ASSERT_EQ(sink.records.size(), 1u);
  const FlowRecord& r = sink.records[0];
  EXPECT_EQ(r.version, 4);
  EXPECT_EQ(r.source, kA);
  EXPECT_EQ(r.destination, 0x0A000001u);
  EXPECT_EQ(r.protocol, 6);
  EXPECT_EQ(r.sourcePort, 40000);
  EXPECT_EQ(r.destinationPort, 80);
  EXPECT_EQ(r.octets, 300u);
  EXPECT_TRUE(r.hasTtl);
  EXPECT_EQ(r.minTtl, 62);
  EXPECT_EQ(r.maxTtl, 63);
  // 1000 s of export time in nanoseconds.
  EXPECT_EQ(r.startNs, 1000'000'000'000);  // no flow times: the export time
}

TEST(FlowMessages, ABiflowsReverseHasItsOwnTtl) {
  FlowMessageReader reader;
  Collect sink;
  // The elements with the enterprise bit carry the reverse direction's values, so this one record
  // holds 3 packets at TTL 63 forward and 4 at TTL 64 back. 0x9C, 0x40 is port 40000.
  const Bytes m = test::ipfix(1000, 1, cat({test::set(2, test::templateRecord(256, {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {2, 4}, {0x8000 | 2, 4}, {192, 1}, {0x8000 | 192, 1}})),
                                            test::set(256, Bytes{192, 0, 2, 1, 10, 0, 0, 1, 0x9C, 0x40, 0, 53, 0, 0, 0, 3, 0, 0, 0, 4, 63, 64})}));
  reader.read(m.data(), m.size(), FlowExporter{}, sink);
  ASSERT_EQ(sink.records.size(), 2u);
  // The forward flow is passed on first and the reverse one second, with addresses and ports
  // exchanged.
  const FlowRecord& back = sink.records[1];
  EXPECT_EQ(back.source, 0x0A000001u);
  EXPECT_EQ(back.destination, kA);
  EXPECT_EQ(back.sourcePort, 53);
  EXPECT_EQ(back.destinationPort, 40000);
  EXPECT_EQ(back.packets, 4u);
  // The reverse TTL must not fall back to the forward 63. Element 192 is a single TTL and is found
  // in minTtl.
  EXPECT_EQ(back.minTtl, 64);
  EXPECT_EQ(sink.records[0].minTtl, 63);
}

TEST(FlowMessages, NetflowV9TimesComeFromTheUptime) {
  FlowMessageReader reader;
  Collect sink;
  // Exported at 1000 s with 60 s of uptime; the flow ran from 50 s to 60 s of uptime.
  const Bytes m = test::netflowV9(60000, 1000, 7,
                                  cat({test::set(0, test::templateRecord(256, {{8, 4}, {22, 4}, {21, 4}})),
                                       test::set(256, Bytes{192, 0, 2, 1, 0, 0, 0xC3, 0x50, 0, 0, 0xEA, 0x60})}));
  reader.read(m.data(), m.size(), FlowExporter{}, sink);
  ASSERT_EQ(sink.records.size(), 1u);
  // The exporter started at 1000 - 60 = 940 s. 0xC350 is 50000 ms of uptime, so the flow began at
  // 940 + 50 = 990 s, and 0xEA60, 60000 ms, puts its end at the export time.
  EXPECT_EQ(sink.records[0].startNs, 990'000'000'000);
  EXPECT_EQ(sink.records[0].endNs, 1000'000'000'000);
  // The template has no TTL element, and the record must say so rather than show a TTL of 0 as if
  // it were measured.
  EXPECT_FALSE(sink.records[0].hasTtl);
}

TEST(FlowMessages, IpfixTimesSinceTheExportersStartNeedItsInitTime) {
  FlowMessageReader reader;
  Collect sink;
  const Bytes data = fb(256, {192, 0, 2, 1, 0, 0, 0x27, 0x10, 0, 0, 0x4E, 0x20});  // 10 s and 20 s after the start
  const Bytes tmpl = test::set(2, test::templateRecord(256, {{8, 4}, {22, 4}, {21, 4}}));
  // The options record's scope value, 4 bytes, with the 8-byte start time in milliseconds put
  // behind it.
  Bytes init = {0, 0, 0, 1};
  put(init, 1'700'000'000'000, 8);
  const Bytes options = cat({test::set(3, test::optionsRecord(300, 1, {{149, 4}, {160, 8}})), test::set(300, init)});
  const Bytes before = test::ipfix(1000, 1, cat({tmpl, data}));
  // The template is not sent again, since the reader still has it from the first message. The
  // options come ahead of the data because a start time applies to the records read after it.
  const Bytes after = test::ipfix(1000, 1, cat({options, data}));
  reader.read(before.data(), before.size(), FlowExporter{}, sink);
  reader.read(after.data(), after.size(), FlowExporter{}, sink);
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0].startNs, 1000'000'000'000);  // not yet told: the export time
  // 1'700'000'000'000 ms of start time and 10'000 ms of flow start make 1'700'000'010 s.
  EXPECT_EQ(sink.records[1].startNs, 1'700'000'010'000'000'000);
  EXPECT_EQ(sink.records[1].endNs, 1'700'000'020'000'000'000);
}

TEST(FlowMessages, TemplatesArePerExporter) {
  FlowMessageReader reader;
  Collect sink;
  FlowExporter one, two;
  // The two exporters differ in their port alone, and that is enough to keep their templates
  // apart.
  two.port = 2;
  const Bytes t = test::ipfix(1000, 1, flowTemplate());
  const Bytes d = test::ipfix(1000, 1, flowData({flowRecord(kA, 1, 64, 64)}));
  reader.read(t.data(), t.size(), one, sink);
  reader.read(d.data(), d.size(), two, sink);
  // The data has the same domain and set id as the template, but it came from the other exporter,
  // so no record may come of it.
  EXPECT_TRUE(sink.records.empty());
  // The same bytes from the exporter that sent the template are read at once.
  reader.read(d.data(), d.size(), one, sink);
  EXPECT_EQ(sink.records.size(), 1u);
}

TEST(FlowMessages, AFloodOfTemplatesFillsTheBoundAndIsCounted) {
  FlowMessageReader reader(/*templateBound=*/8, /*pendingBytes=*/1024);
  Collect sink;
  // 20 ids against a bound of 8: 256 to 263 are taken and the other 12 are refused.
  for (std::uint16_t id = 256; id < 256 + 20; ++id) {
    const Bytes m = test::ipfix(1000, 1, flowTemplate(id));
    reader.read(m.data(), m.size(), FlowExporter{}, sink);
  }
  EXPECT_EQ(reader.templates(), 8u);
  EXPECT_TRUE(reader.templatesFull());
  EXPECT_EQ(reader.counts().rejected[static_cast<std::size_t>(FlowRejection::kTemplatesFull)], 12u);
  // A known template is still redefined in place.
  const Bytes again = test::ipfix(1000, 1, flowTemplate(256));
  reader.read(again.data(), again.size(), FlowExporter{}, sink);
  // Still 12: a new definition of id 256 uses the place it already has, so a full table does not
  // stop a known exporter from changing its templates.
  EXPECT_EQ(reader.counts().rejected[static_cast<std::size_t>(FlowRejection::kTemplatesFull)], 12u);
}

TEST(FlowMessages, HeldSetsAreBoundedInBytes) {
  FlowMessageReader reader(kFlowTemplateBound, /*pendingBytes=*/600);
  Collect sink;
  // Each message brings a data set under a new id and no template ever comes, so the reader can
  // only hold the sets or refuse them. A set is 27 bytes, 4 of header and 23 of record, so ten
  // make 270. Refusals under a bound of 600 therefore rest on a held set being charged for more
  // than its own bytes.
  for (std::uint16_t id = 256; id < 256 + 10; ++id) {
    const Bytes m = test::ipfix(1000, 1, flowData({flowRecord(kA, 1, 64, 64)}, id));
    reader.read(m.data(), m.size(), FlowExporter{}, sink);
  }
  const auto& counts = reader.counts();
  EXPECT_GT(counts.rejected[static_cast<std::size_t>(FlowRejection::kPendingFull)], 0u);
  reader.finish();
  // The sets refused at the bound and those given up at the end must add up to the 10 sent, so
  // none is lost uncounted or counted twice.
  EXPECT_EQ(reader.counts().rejected[static_cast<std::size_t>(FlowRejection::kPendingFull)] +
                reader.counts().rejected[static_cast<std::size_t>(FlowRejection::kNoTemplate)],
            10u);
}

TEST(FlowMessages, MessageLengthOfAFile) {
  const Bytes m = test::ipfix(1, 1, flowTemplate());
  EXPECT_EQ(ipfixMessageLength(m.data(), m.size()), m.size());
  // 0 stands for no whole message at the start of these bytes.
  EXPECT_EQ(ipfixMessageLength(m.data(), m.size() - 1), 0u);  // cut short
  Bytes v9 = m;
  // The low byte of the version. A v9 header has a count where IPFIX has its length, so no message
  // length can be told from it.
  v9[1] = 9;
  EXPECT_EQ(ipfixMessageLength(v9.data(), v9.size()), 0u);
}

}  // namespace
}  // namespace kelvane
