// Fuzz target: line formats over arbitrary bytes. The input's first byte picks the kind (an Apache
// string, an nginx string, JSON lines, vhost_combined) and whether the client is taken from the
// forwarding headers; the text up to the first LF is the format string, the rest the log. A format
// either compiles or is refused with LogFormatError; a compiled one reads every line (counting those
// it leaves out), and one input gives what the same text split into two inputs at a line start gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "logscan/log_format.h"
#include "logscan/log_scan.h"

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t lf = rest.find('\n');
  const std::string_view formatText = lf == std::string_view::npos ? rest : rest.substr(0, lf);
  const std::string_view log = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);

  kelvane::LogFormatOptions options;
  switch (pick % 4) {
    case 0: options.format = "json"; break;
    case 1: options.format = std::string(formatText); break;                          // Apache, or refused
    case 2: options.format = "$remote_addr " + std::string(formatText); break;        // nginx
    case 3: options.format = "vhost_combined"; break;
  }
  if (pick % 4 == 0 && (pick & 0x10) != 0) options.addressField = std::string(formatText.substr(0, 20));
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
  const kelvane::LogInputCounts counts = whole.addText(log);
  FUZZ_CHECK(counts.unshapedLines <= counts.lines);
  FUZZ_CHECK(counts.bytes == log.size());
  FUZZ_CHECK(whole.entryCount() <= counts.lines);
  const std::vector<std::string> expected = whole.resultLines("1");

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
