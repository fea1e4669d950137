// The chunk worker: the lines of one chunk to entries, deduplicated within the chunk, into the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "logscan/byte_buffer.h"
#include "logscan/entry_table.h"
#include "logscan/line_entry.h"
#include "logscan/line_reader.h"

namespace kelvane::logscan_detail {

// What one chunk gave.
struct ChunkOutcome {
  static constexpr std::uint64_t kNoNul = ~std::uint64_t{0};
  std::uint64_t lines = 0;
  std::uint64_t unshaped = 0;  // lines without the expected shape (left out, unless the default rule)
  std::uint64_t nulBytes = 0;
  std::uint64_t firstNul = kNoNul;  // the input offset of the chunk's first NUL
  std::uint64_t otherEvents = 0;    // records of other events (no entry, not among the unshaped)
  bool columnsChanged = false;      // a header line named other columns than the chunk started with
};

// Turns chunks into entries; one per thread and input, given the input's chunks in increasing order, its
// buffers reused from chunk to chunk. A line's entry is hashed and compared where it stands in the line,
// and copied only when the piece of about kLogScanDedupeBytes (common/tunables.h) of lines it stands in
// has not given it before.
class ChunkWorker {
 public:
  explicit ChunkWorker(const CompiledFormat& format) : reader_(format) {}

  // Whether this worker is the table's only writer (the scan runs on one thread): the walk's lines
  // then go straight to the table, without the piece's dedupe or a lock.
  void setSoleWriter(bool sole) noexcept { soleWriter_ = sole; }

  // A log that names its columns in header lines: the columns the next lines are read by.
  void startColumns(const Columns& columns) noexcept { reader_.startColumns(columns); }

  // Splits chunk into lines, dedupes their entries and inserts them into table (those of the chunk's
  // last lines perhaps only with a later chunk, or at finish). The chunk begins at a line start and ends
  // right after a line break or at the end of the input, so its last line counts whether or not a break
  // ends it. longLine, when present, is the entry of one more line after those
  // of chunk. The lines' positions are those of chunk number chunkNumber; the chunk starts at offset
  // of its input.
  ChunkOutcome process(std::string_view chunk, std::uint64_t chunkNumber, std::uint64_t offset, EntryTable& table,
                       const LongLineEntry& longLine) {
    return process(chunk, chunkNumber, 0, offset, table, longLine);
  }
  // The same for a part of a chunk whose first line is line firstLine of chunk number chunkNumber.
  ChunkOutcome process(std::string_view chunk, std::uint64_t chunkNumber, std::uint32_t firstLine,
                       std::uint64_t offset, EntryTable& table, const LongLineEntry& longLine);

  // Inserts what process has not inserted yet. Call it after the input's last chunk.
  void finish(EntryTable& table);

 private:
  // An entry the open piece gave first: its address and then its key at offset in texts_.
  struct Local {
    std::size_t offset;
    std::size_t keySize;
    LinePosition position;
    std::uint64_t hash;
    std::uint64_t keyHash;
    std::uint32_t addressSize;
    unsigned shard;

    std::string_view address(const char* texts) const noexcept { return {texts + offset, addressSize}; }
    std::string_view key(const char* texts) const noexcept { return {texts + offset + addressSize, keySize}; }
  };

  // Where process stands in its chunk, for walkBlocks.
  struct Walk {
    const char* pieceStart;
    std::size_t pieceRoom;
    std::uint32_t lineNumber;
    std::uint64_t unshaped;
    bool longLine = false;  // the walk stopped at a line longer than it takes
  };

  // The lines found 64 bytes at a time (see block_walk.cpp), the default rule's or, formatted, a
  // format's, with AVX2 where the processor has it, else SSE2.
  const char* walkBlocks(const char* p, const char* end, std::uint64_t chunkNumber, Walk& walk, EntryTable& table,
                         bool formatted);
  const char* walkBlocksAvx2(const char* p, const char* end, std::uint64_t chunkNumber, Walk& walk, EntryTable& table,
                             bool formatted);
  template <class Masks, bool kFormatted>
  const char* walkBlocksWith(const char* p, const char* end, std::uint64_t chunkNumber, Walk& walk, EntryTable& table);
  void startPiece(std::size_t bytes);
  void nextPiece(const char* p, const char*& pieceStart, std::size_t& pieceRoom, EntryTable& table);
  unsigned addLine(std::string_view line, std::size_t room, LinePosition position);
  unsigned addCombined(std::string_view line, const EntryLayout& layout, LinePosition position);
  void add(const EntryParts& entry, LinePosition position);
  void insertAlone(const EntryParts& entry, LinePosition position, EntryTable& table);
  void addHashed(const EntryParts& entry, LinePosition position, std::uint64_t addressHash, std::uint64_t keyHash,
                 std::uint64_t hash);
  // Lines of the walk, their hashes computed first (independent of each other) and their slots
  // fetched ahead, then deduped in order.
  struct WalkedLine {
    const char* text;
    std::size_t size;
    EntryLayout layout;
    LinePosition position;
  };
  static constexpr std::size_t kWalkBatch = 32;
  void addBatch(const WalkedLine* lines, std::size_t count, EntryTable& table);
  void addBatchToPiece(const WalkedLine* lines, std::size_t count, std::uint64_t* keyHashes, std::uint64_t* hashes);
  void rehash(std::size_t slotCount);
  void flush(EntryTable& table);

  LineReader reader_;
  bool pieceOpen_ = false;
  std::size_t pieceUsed_ = 0;  // bytes of lines in the open piece
  ByteBuffer texts_;  // the open piece's distinct entries, one after the other
  std::vector<Local> locals_;
  std::vector<std::uint64_t> slots_;
  std::vector<KeyedEntry> pending_;
  std::vector<PendingEntry> pendingTexts_;
  KeyCache keys_;
  // Formatted lines: they go to the table in batches as the walk's lines do, before process returns;
  // their parts where they stand in the line, or copied into batchTexts_ (a browser decoded).
  WalkedLine formatted_[kWalkBatch];
  std::size_t formattedCount_ = 0;
  ByteBuffer batchTexts_;
  EntryTable* table_ = nullptr;  // of the chunk being processed
  void flushFormatted();
  bool soleWriter_ = false;
  std::uint64_t otherEvents_ = 0;  // of the chunk being processed
};

}  // namespace kelvane::logscan_detail
