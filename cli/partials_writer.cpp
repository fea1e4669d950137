// Writing partial results: the header lines, then the rows, many of them made side by side and
// written in their order.
#include <algorithm>

#include "cli/ordered_blocks.h"
#include "cli/partials.h"
#include "cli/partials_codec.h"
#include "common/tunables.h"

namespace kelvane::cli {

using partial_codec::pairRowBound;
using partial_codec::putPairRow;

PartialWriter::PartialWriter(PartialKind kind, Format format, Output& out) : json_(format == Format::kJson), out_(out) {
  out_.line(partial_codec::headerLine(kind, json_));
  if (!json_) out_.line(partial_codec::columnsOf(kind));
}

void PartialWriter::pair(std::uint64_t part, std::uint64_t seq, std::string_view address, std::string_view browser) {
  line_.resize(pairRowBound(json_, address.size() + browser.size()));
  std::string scratch;
  const char* end = putPairRow(line_.data(), json_, part, seq, address, browser, scratch);
  line_.resize(static_cast<std::size_t>(end - line_.data()));
  out_.line(line_);
}

void PartialWriter::pairs(std::uint64_t part, const TextPairs& entries, unsigned threads) {
  const std::size_t blocks = (entries.size() + kPartialRowsPerBlock - 1) / kPartialRowsPerBlock;
  // Few rows are written on the calling thread alone: starting threads would cost more than they share.
  makeInOrder(
      blocks, entries.size() < kLogScanParallelCountEntries ? 1 : threads,
      [&](std::size_t block, RowBlock& rows) {
        std::string scratch;
        const std::size_t to = std::min(entries.size(), (block + 1) * kPartialRowsPerBlock);
        for (std::size_t i = block * kPartialRowsPerBlock; i < to; ++i) {
          // The texts lie scattered over the scan's table: asked for well ahead, so that the waits
          // for them overlap.
          if (i + kPartialPrefetchRows < to) {
            __builtin_prefetch(entries.first(i + kPartialPrefetchRows).data());
            const std::string_view ahead = entries.second(i + kPartialPrefetchRows);
            __builtin_prefetch(ahead.data());
            if (ahead.size() > 64) __builtin_prefetch(ahead.data() + 64);
          }
          const std::string_view address = entries.first(i), browser = entries.second(i);
          char* at = rows.room(pairRowBound(json_, address.size() + 1 + browser.size()));
          at = putPairRow(at, json_, part, i + 1, address, browser, scratch);
          *at++ = '\n';
          rows.grow(at);
        }
      },
      [&](const RowBlock& rows) { out_.lines(rows.text()); });
}

void PartialWriter::count(std::string_view time, std::string_view address, std::uint64_t suspects) {
  out_.line(partial_codec::countRow(json_, time, address, suspects));
}

}  // namespace kelvane::cli
