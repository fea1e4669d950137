// The chunk worker's block walk: lines found 64 bytes at a time by the byte masks of block_masks.h, the
// default rule's handed to the worker in batches, a format's read one by one as they are found.
#include <bit>

#include "common/tunables.h"
#include "logscan/block_masks.h"
#include "logscan/chunk_worker.h"

namespace kelvane::logscan_detail {

// The lines from p on whose LFs stand in whole blocks of 64 bytes, up to the first block that holds a
// CR or a NUL or, under the default rule, the first line longer than kLogScanWalkedLineBytes; returns
// where the next line starts. Each block is compared once for LF, CR and NUL (in place of a search per
// line for the LF and passes over the chunk for CR and NUL). Under the default rule a line's key
// starts after the highest quote bit below its last byte, the quotes of its blocks compared from its
// end back; a format's line is read by addLine, whatever its length, since no search goes back.
template <class Masks, bool kFormatted>
__attribute__((always_inline)) inline const char* ChunkWorker::walkBlocksWith(const char* p, const char* end,
                                                                              std::uint64_t chunkNumber, Walk& walk,
                                                                              EntryTable& table) {
  const char* const base = p;
  const std::size_t blocks = static_cast<std::size_t>(end - p) / 64;
  if (blocks == 0) return p;
  std::size_t block = 0;
  // A format's CR LF pairs end its lines as LFs do (IIS writes them); the default rule's walk stops there.
  const auto breaksAt = [end](const char* at) __attribute__((always_inline)) {
    if constexpr (kFormatted) return pairedBreaks(Masks::ends(at), at, end);
    else return Masks::breaks(at);
  };
  BlockBreaks b = breaksAt(base);
  if (b.crOrNul) return p;
  std::uint64_t lineFeeds = b.lineFeeds;
  WalkedLine batch[kWalkBatch];
  std::size_t batched = 0;
  for (;;) {
    while (lineFeeds == 0) {
      // A longer line (a browser of a thousand bytes, a long query) is found faster by memchr and
      // memrchr; the caller takes it and walks on.
      const bool longLine = !kFormatted && block + 1 < blocks &&
                            (block + 1) * 64 - static_cast<std::size_t>(p - base) > kLogScanWalkedLineBytes;
      if (++block == blocks || longLine || (b = breaksAt(base + block * 64)).crOrNul) {
        if (!kFormatted) addBatch(batch, batched, table);
        walk.longLine = longLine;
        return p;
      }
      lineFeeds = b.lineFeeds;
      // A mapped file's bytes come from memory, not from the cache a copy would have filled.
      __builtin_prefetch(base + block * 64 + kLogScanFetchAheadBytes);
    }
    const std::size_t at = block * 64 + static_cast<std::size_t>(std::countr_zero(lineFeeds));
    lineFeeds &= lineFeeds - 1;
    const std::size_t from = static_cast<std::size_t>(p - base);
    std::string_view line(p, at - from);
    if constexpr (kFormatted) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      walk.unshaped += addLine(line, static_cast<std::size_t>(end - p), linePosition(chunkNumber, walk.lineNumber++));
    } else {
      const char* quote = lastQuote<Masks>(base, from, at);
      const EntryLayout layout = EntryLayout::withQuote(line, quote);
      walk.unshaped += layout.addressSize != 0 && layout.keyStart != 0 ? 0 : 1;
      batch[batched++] = WalkedLine{line.data(), line.size(), layout, linePosition(chunkNumber, walk.lineNumber++)};
      if (batched == kWalkBatch) {
        addBatch(batch, batched, table);
        batched = 0;
      }
    }
    p = base + at + 1;
    if (static_cast<std::size_t>(p - walk.pieceStart) >= walk.pieceRoom) {
      if (!kFormatted) addBatch(batch, batched, table);
      batched = 0;
      nextPiece(p, walk.pieceStart, walk.pieceRoom, table);
    }
  }
}

#if defined(KELVANE_AVX2_WALK)
__attribute__((target("avx2"))) const char* ChunkWorker::walkBlocksAvx2(const char* p, const char* end,
                                                                      std::uint64_t chunkNumber, Walk& walk,
                                                                      EntryTable& table, bool formatted) {
  if (formatted) return walkBlocksWith<Avx2Masks, true>(p, end, chunkNumber, walk, table);
  return walkBlocksWith<Avx2Masks, false>(p, end, chunkNumber, walk, table);
}
#endif

const char* ChunkWorker::walkBlocks(const char* p, const char* end, std::uint64_t chunkNumber, Walk& walk,
                                    EntryTable& table, bool formatted) {
#if defined(KELVANE_AVX2_WALK)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return walkBlocksAvx2(p, end, chunkNumber, walk, table, formatted);
#endif
  if (formatted) return walkBlocksWith<PlainMasks, true>(p, end, chunkNumber, walk, table);
  return walkBlocksWith<PlainMasks, false>(p, end, chunkNumber, walk, table);
}

}  // namespace kelvane::logscan_detail
