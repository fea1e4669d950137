// Fuzz target: line formats over arbitrary bytes. The input's first byte picks the kind (an Apache
// string, an nginx string, JSON lines, vhost_combined, a log known by name, auto) and whether the
// client is taken from the forwarding headers; the text up to the first LF is the format string, the
// rest the log. A format either compiles or is refused with LogFormatError; a compiled one reads every
// line (counting those it leaves out and the other events apart), one thread equals three on small
// chunks, the counts equal those of the lines read one by one in order, and where no header line
// carries over (all but the logs that name their columns) one input gives what the same text split
// into two inputs at a line start gives. A JSON line that simdjson's DOM parser takes as an object
// gives what its pointers find there, looked up one by one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "common/tunables.h"
#include "fuzz/fuzz_check.h"
#include "logscan/format_guess.h"
#include "logscan/line_reader.h"
#include "logscan/log_format.h"
#include "logscan/log_scan.h"

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

// The kinds after the four of the format strings, by the first byte's low four bits.
constexpr const char* kNamed[] = {"w3c", "cloudfront", "zeek", "suricata", "caddy", "traefik",
                                  "alb", "elb", "haproxy", "auto", "w3c", "zeek"};

struct Counted {
  std::uint64_t lines = 0, unshaped = 0, otherEvents = 0;
};

// The rule stated another way, for a line the DOM parser takes as an object: the first of each field's
// pointers whose value is a string, or an array that holds one; a string at the event's pointer other
// than the event asked for makes the line another event. nullopt for a line that is no JSON object.
std::optional<std::pair<kelvane::logscan_detail::LineOutcome, std::string>> readByDom(
    const kelvane::logscan_detail::JsonFields& fields, std::string_view line) {
  using kelvane::logscan_detail::LineOutcome;
  static simdjson::dom::parser parser;
  const simdjson::padded_string padded(line);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS || !doc.is_object()) return std::nullopt;
  const auto first = [&](const std::vector<std::string>& pointers, std::string& out) {
    for (const std::string& pointer : pointers) {
      simdjson::dom::element found;
      if (doc.at_pointer(pointer).get(found) != simdjson::SUCCESS) continue;
      std::string_view text;
      bool usable = found.get_string().get(text) == simdjson::SUCCESS;
      simdjson::dom::array items;
      if (!usable && found.get_array().get(items) == simdjson::SUCCESS)
        for (simdjson::dom::element item : items)
          if ((usable = item.get_string().get(text) == simdjson::SUCCESS)) break;
      if (!usable) continue;
      out = text;
      return true;
    }
    return false;
  };
  std::string_view event;
  if (!fields.eventPointer.empty() &&
      doc.at_pointer(fields.eventPointer).get_string().get(event) == simdjson::SUCCESS && event != fields.eventValue)
    return std::pair{LineOutcome::kOtherEvent, std::string()};
  std::string address, agent;
  if (!first(fields.address, address) || !first(fields.agent, agent)) return std::pair{LineOutcome::kLeftOut, std::string()};
  return std::pair{LineOutcome::kShaped, address + "=" + agent};
}

// The lines of a log with no CR and no NUL read one by one, in order, by the format the scan reads it by.
Counted readInOrder(const kelvane::LogFormat& given, std::string_view log) {
  using namespace kelvane::logscan_detail;
  const InputPlan plan = planInput(given, log.substr(0, kelvane::kLogFormatSampleBytes), "text");
  LineReader reader(plan.format.compiled());
  if (plan.format.compiled().kind == CompiledFormat::Kind::kColumns) reader.startColumns(plan.columns);
  Counted counted;
  EntryParts entry;
  while (!log.empty()) {
    const std::size_t lf = log.find('\n');
    const std::string_view line = log.substr(0, lf);
    log.remove_prefix(lf == std::string_view::npos ? log.size() : lf + 1);
    ++counted.lines;
    if (line.size() > kelvane::kLogScanLongestFormattedLine) {
      ++counted.unshaped;
      continue;
    }
    const LineOutcome made = reader.read(line, line.size(), entry);
    const CompiledFormat& compiled = plan.format.compiled();
    const bool json = compiled.kind == CompiledFormat::Kind::kJson ||
                      (compiled.jsonLines && !line.empty() && line.front() == '{');
    if (json && !compiled.forwardedClient) {
      if (const auto byDom = readByDom(compiled.json, line)) {
        FUZZ_CHECK(made == byDom->first);
        if (made == LineOutcome::kShaped)
          FUZZ_CHECK(std::string(entry.address) + "=" + std::string(entry.key) == byDom->second);
      }
    }
    if (made == LineOutcome::kLeftOut || made == LineOutcome::kUnshaped) ++counted.unshaped;
    if (made == LineOutcome::kOtherEvent) ++counted.otherEvents;
  }
  return counted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t lf = rest.find('\n');
  const std::string_view formatText = lf == std::string_view::npos ? rest : rest.substr(0, lf);
  const std::string_view log = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);

  kelvane::LogFormatOptions options;
  const unsigned kind = pick & 0x0f;
  switch (kind) {
    case 0: options.format = "json"; break;
    case 1: options.format = std::string(formatText); break;                          // Apache, or refused
    case 2: options.format = "$remote_addr " + std::string(formatText); break;        // nginx
    case 3: options.format = "vhost_combined"; break;
    default: options.format = kNamed[kind - 4]; break;
  }
  if (kind == 0 && (pick & 0x10) != 0) options.addressField = std::string(formatText.substr(0, 20));
  if (options.format == "haproxy" && (pick & 0x10) != 0) options.captureIndex = 1 + formatText.size() % 4;
  if ((pick & 0x20) != 0) {
    options.forwardedClient = true;
    options.trustedProxies = (pick & 0x40) != 0 ? std::string(formatText) : "127.0.0.0/8,::1";
  }
  std::optional<kelvane::LogFormat> format;
  try {
    format.emplace(options);
  } catch (const kelvane::LogFormatError& e) {
    FUZZ_CHECK(std::string(e.what()).size() > 0);
    return 0;
  }

  kelvane::LogScan whole(1, kChunk);
  whole.setFormat(*format);
  kelvane::LogInputCounts counts;
  try {
    counts = whole.addText(log);
  } catch (const kelvane::LogLoadError& e) {
    // The format auto told cannot take the forwarding options given: the input is refused whole.
    FUZZ_CHECK(format->isAuto() && options.forwardedClient);
    FUZZ_CHECK(whole.entryCount() == 0);
    return 0;
  }
  FUZZ_CHECK(counts.unshapedLines <= counts.lines);
  FUZZ_CHECK(counts.bytes == log.size());
  FUZZ_CHECK(whole.entryCount() <= counts.lines);
  FUZZ_CHECK(counts.otherEvents <= counts.lines - counts.unshapedLines);
  const std::vector<std::string> expected = whole.resultLines("1");

  // Three workers on chunks of a few hundred bytes, each chunk given the columns in effect at its start.
  kelvane::LogScan small(3, 300 + log.size() % 200);
  small.setFormat(*format);
  const kelvane::LogInputCounts smallCounts = small.addText(log);
  FUZZ_CHECK(smallCounts.lines == counts.lines);
  FUZZ_CHECK(smallCounts.unshapedLines == counts.unshapedLines);
  FUZZ_CHECK(smallCounts.otherEvents == counts.otherEvents);
  FUZZ_CHECK(small.resultLines("1") == expected);

  if (log.find('\r') == std::string_view::npos && log.find('\0') == std::string_view::npos) {
    const Counted inOrder = readInOrder(*format, log);
    FUZZ_CHECK(inOrder.lines == counts.lines);
    FUZZ_CHECK(inOrder.unshaped == counts.unshapedLines);
    FUZZ_CHECK(inOrder.otherEvents == counts.otherEvents);
  }
  // A header line holds for the lines after it in its own input only.
  // auto tells each input alone.
  if (format->isAuto()) return 0;
  if (format->compiled().kind == kelvane::logscan_detail::CompiledFormat::Kind::kColumns) return 0;

  // Split after a line break: the same entries in the same order.
  std::size_t split = log.find('\n', log.size() / 2);
  split = split == std::string_view::npos ? log.size() : split + 1;
  kelvane::LogScan two(3, kChunk);
  two.setFormat(*format);
  const kelvane::LogInputCounts first = two.addText(log.substr(0, split));
  const kelvane::LogInputCounts second = two.addText(log.substr(split));
  FUZZ_CHECK(first.lines + second.lines == counts.lines);
  FUZZ_CHECK(first.unshapedLines + second.unshapedLines == counts.unshapedLines);
  FUZZ_CHECK(two.resultLines("1") == expected);
  return 0;
}
