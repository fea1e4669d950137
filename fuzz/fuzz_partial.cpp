// Fuzz target: partial results over arbitrary bytes, as merge reads them. A partial is either read or
// refused with Failure; one that is read, written again as TSV and as JSON Lines, reads back to the
// same pairs and counts; and its entries, added to a scan, come back from it as its distinct
// entries do, each class once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/failure.h"
#include "cli/output.h"
#include "cli/partials.h"
#include "common/address_text.h"
#include "common/json_text.h"
#include "common/posix_file.h"
#include "fuzz/fuzz_check.h"
#include "logscan/log_scan.h"

namespace {

using kelvane::cli::Format;
using kelvane::cli::Partial;
using kelvane::cli::PartialKind;

// The partial written out in format, as watch and scan-log write one.
std::string written(const Partial& partial, Format format) {
  const int fd = ::memfd_create("partial", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  {
    kelvane::cli::Output out(fd);
    kelvane::cli::PartialWriter writer(partial.kind, format, out);
    std::uint64_t seq = 0;
    for (const Partial::Pair& pair : partial.pairs) writer.pair(0, ++seq, pair.address, pair.browser);
    for (const Partial::CountRow& row : partial.counts)
      writer.count(kelvane::utcTimeText(row.time), kelvane::addressText(row.address), row.suspects);
    out.flush();
  }
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  FUZZ_CHECK(kelvane::readAll(fd, text).ok());
  ::close(fd);
  return text;
}

// The same entries and rows; a row's line number depends on the format's header lines.
bool same(const Partial& a, const Partial& b) {
  if (a.kind != b.kind || a.pairs != b.pairs || a.counts.size() != b.counts.size()) return false;
  for (std::size_t i = 0; i < a.counts.size(); ++i) {
    const Partial::CountRow &x = a.counts[i], &y = b.counts[i];
    if (x.time != y.time || x.address != y.address || x.suspects != y.suspects) return false;
  }
  return true;
}

// The pairs as a scan takes them.
kelvane::TextPairs partsOf(const Partial& partial) {
  kelvane::TextPairs parts(partial.pairs.size());
  for (std::size_t i = 0; i < partial.pairs.size(); ++i) parts.set(i, partial.pairs[i].address, partial.pairs[i].browser);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  Partial partial;
  try {
    partial = kelvane::cli::parsePartial(content, "input");
  } catch (const kelvane::cli::Failure&) {
    return 0;
  }
  for (const Partial::Pair& pair : partial.pairs) FUZZ_CHECK(pair.address.find('=') == std::string_view::npos);
  for (const Format format : {Format::kTsv, Format::kJson}) {
    const Partial again = kelvane::cli::parsePartial(written(partial, format), "written");
    FUZZ_CHECK(same(partial, again));
  }
  if (partial.kind == PartialKind::kPairs) {
    kelvane::LogScan scan(1);
    scan.addEntryParts(partsOf(partial));
    const auto distinct = scan.distinctEntries();
    FUZZ_CHECK(distinct.size() == scan.entryCount() && distinct.size() <= partial.pairs.size());
    // Adding the distinct entries again changes nothing: each class is held once, first spelling kept.
    kelvane::LogScan twice(1);
    twice.addEntryParts(partsOf(partial));
    twice.addEntryParts(scan.distinctEntryParts());
    FUZZ_CHECK(twice.distinctEntries() == distinct);
  }
  return 0;
}
