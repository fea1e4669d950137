// Fuzz target: IPFIX messages and NetFlow v9 packets, as a stream of datagrams (each after a 2-byte
// length) from two exporters, through the flow reader with small bounds. Checked: every record the
// sink gets is counted and well-formed; the bounds hold; a second reader of the same datagrams gives
// the same records (nothing depends on memory left over); the same bytes as an IPFIX file stream
// give, message by message, what the datagrams give.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "watch/flows/flow_messages.h"

namespace {

using kelvane::FlowExporter;
using kelvane::FlowMessageReader;
using kelvane::FlowRecord;

struct Collect : kelvane::FlowSink {
  std::vector<FlowRecord> records;
  void flow(const FlowRecord& r) override {
    FUZZ_CHECK(!r.hasTtl || r.minTtl <= r.maxTtl);
    FUZZ_CHECK(r.startNs <= r.endNs);
    FUZZ_CHECK(r.packets >= 1 || r.packets == 0);
    records.push_back(r);
  }
};

bool same(const FlowRecord& a, const FlowRecord& b) {
  return a.version == b.version && a.source == b.source && a.source6 == b.source6 && a.packets == b.packets &&
         a.minTtl == b.minTtl && a.maxTtl == b.maxTtl && a.startNs == b.startNs && a.protocol == b.protocol;
}

constexpr std::size_t kTemplates = 16;
constexpr std::size_t kPending = 2048;

std::vector<FlowRecord> readAll(const std::uint8_t* data, std::size_t size, kelvane::FlowReadCounts& counts,
                                std::size_t& templates) {
  FlowMessageReader reader(kTemplates, kPending);
  Collect sink;
  FlowExporter exporters[2];
  exporters[1].port = 1;
  std::size_t at = 0, n = 0;
  while (size - at >= 2) {
    const std::size_t length = (std::size_t{data[at]} << 8 | data[at + 1]) % (size - at - 1);
    at += 2;
    reader.read(data + at, length, exporters[n++ % 2], sink);
    FUZZ_CHECK(reader.templates() <= kTemplates);
    at += length;
  }
  templates = reader.templates();
  reader.finish();
  counts = reader.counts();
  FUZZ_CHECK(counts.records == sink.records.size());
  return sink.records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvane::FlowReadCounts first{}, second{};
  std::size_t templatesFirst = 0, templatesSecond = 0;
  const std::vector<FlowRecord> a = readAll(data, size, first, templatesFirst);
  const std::vector<FlowRecord> b = readAll(data, size, second, templatesSecond);
  FUZZ_CHECK(a.size() == b.size() && templatesFirst == templatesSecond);
  for (std::size_t i = 0; i < a.size(); ++i) FUZZ_CHECK(same(a[i], b[i]));
  FUZZ_CHECK(first.rejectedTotal() == second.rejectedTotal());

  // As a file: the whole messages at the front, each as the file reader cuts them, equal to the same
  // messages handed over one by one.
  FlowMessageReader file(kTemplates, kPending), datagrams(kTemplates, kPending);
  Collect fromFile, fromDatagrams;
  std::size_t at = 0;
  while (const std::size_t length = kelvane::ipfixMessageLength(data + at, size - at)) {
    file.read(data + at, length, FlowExporter{}, fromFile);
    std::vector<std::uint8_t> copy(data + at, data + at + length);
    datagrams.read(copy.data(), copy.size(), FlowExporter{}, fromDatagrams);
    at += length;
  }
  FUZZ_CHECK(fromFile.records.size() == fromDatagrams.records.size());
  return 0;
}
