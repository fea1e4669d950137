// The chunk worker: the lines of a chunk, their entries, the chunk's own dedupe, and the hand-over to
// the table. The default rule's lines are found by the block walk (block_walk.cpp).
#include "logscan/chunk_worker.h"

#include <string.h>  // memrchr

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/collation.h"
#include "common/line_breaks.h"
#include "common/tunables.h"

namespace kelvane::logscan_detail {

namespace {

// Whether the parts of two entries are equal under the collation.
bool sameEntry(std::string_view heldAddress, std::string_view heldKey, const EntryParts& entry) noexcept {
  if (heldAddress.size() != entry.address.size() || heldKey.size() != entry.key.size()) return false;
  if (sameBytes(heldAddress.data(), entry.address.data(), heldAddress.size()) &&
      sameBytes(heldKey.data(), entry.key.data(), heldKey.size()))
    return true;
  return collate(heldAddress, entry.address) == 0 && collate(heldKey, entry.key) == 0;
}

}  // namespace

// Finding the breaks and making the entries is most of the scan's time.
ChunkOutcome ChunkWorker::process(std::string_view chunk, std::uint64_t chunkNumber, std::uint32_t firstLine,
                                  std::uint64_t offset, EntryTable& table, const LongLineEntry& longLine) {
  ChunkOutcome outcome;
  table_ = &table;
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  // Lines are deduped and handed over piece by piece, so that what a line is compared with stays in
  // the core's cache; a piece may go on from one chunk into the next.
  if (!pieceOpen_) startPiece(std::min(chunk.size(), kLogScanDedupeBytes));
  const char* pieceStart = p;
  std::size_t pieceRoom = kLogScanDedupeBytes - std::min(kLogScanDedupeBytes, pieceUsed_);
  std::uint32_t lineNumber = firstLine;
  std::uint64_t unshaped = 0;  // counted here rather than in outcome, so that it stays in a register
  {
    Walk walk{pieceStart, pieceRoom, lineNumber, unshaped};
    const bool formatted = reader_.compiled().kind != CompiledFormat::Kind::kCombined;
    for (;;) {
      walk.longLine = false;
      p = walkBlocks(p, end, chunkNumber, walk, table, formatted);
      if (!walk.longLine) break;
      // The one long line where the walk stopped, unless a CR or a NUL comes first: then the rest of
      // the chunk goes the way below, which knows those.
      const char* stop = line_breaks::findLogBreak(p, end);
      if (stop == end || *stop != '\n') break;
      walk.unshaped += addLine(std::string_view(p, static_cast<std::size_t>(stop - p)),
                               static_cast<std::size_t>(end - p), linePosition(chunkNumber, walk.lineNumber++));
      p = stop + 1;
      if (static_cast<std::size_t>(p - walk.pieceStart) >= walk.pieceRoom)
        nextPiece(p, walk.pieceStart, walk.pieceRoom, table);
    }
    pieceStart = walk.pieceStart;
    pieceRoom = walk.pieceRoom;
    lineNumber = walk.lineNumber;
    unshaped = walk.unshaped;
  }
  line_breaks::LogBreakFinder breaks(p, end);
  if (breaks.lineFeedsOnly()) {
    // The common case, in a loop of its own.
    while (p < end) {
      const char* stop = line_breaks::findLineFeed(p, end);
      unshaped += addLine(std::string_view(p, static_cast<std::size_t>(stop - p)),
                          static_cast<std::size_t>(end - p), linePosition(chunkNumber, lineNumber++));
      p = stop + 1;
      if (static_cast<std::size_t>(p - pieceStart) >= pieceRoom) nextPiece(p, pieceStart, pieceRoom, table);
    }
  }
  while (p < end) {
    if (static_cast<std::size_t>(p - pieceStart) >= pieceRoom) nextPiece(p, pieceStart, pieceRoom, table);
    const char* stop = breaks.next(p);
    if (stop != end && *stop == '\0') {
      // A NUL run ends the line (text before it makes one) and the next line starts after the run.
      if (stop != p)
        unshaped += addLine(std::string_view(p, static_cast<std::size_t>(stop - p)),
                            static_cast<std::size_t>(end - p), linePosition(chunkNumber, lineNumber++));
      const char* after = line_breaks::afterNulRun(stop, end);
      if (outcome.firstNul == ChunkOutcome::kNoNul) outcome.firstNul = offset + static_cast<std::uint64_t>(stop - chunk.data());
      outcome.nulBytes += static_cast<std::uint64_t>(after - stop);
      p = after;
      continue;
    }
    unshaped += addLine(std::string_view(p, static_cast<std::size_t>(stop - p)), static_cast<std::size_t>(end - p),
                        linePosition(chunkNumber, lineNumber++));
    if (stop == end) break;
    p = line_breaks::afterBreak(stop, end);
  }
  flushFormatted();
  outcome.lines = lineNumber - firstLine;
  outcome.unshaped = unshaped;
  if (longLine.present) {
    ++outcome.lines;
    if (reader_.compiled().kind == CompiledFormat::Kind::kCombined) {
      const EntryLayout layout = EntryLayout::of(longLine.line);
      outcome.unshaped += layout.addressSize != 0 && layout.keyStart != 0 ? 0 : 1;
      insertAlone(reader_.entryOf(longLine.line, layout), linePosition(chunkNumber, lineNumber++), table);
    } else if (longLine.overLimit) {
      ++outcome.unshaped;
    } else {
      outcome.unshaped += addLine(longLine.line, longLine.line.size(), linePosition(chunkNumber, lineNumber++));
      flushFormatted();
    }
  }
  if (longLine.endsAtNul) {
    ++outcome.nulBytes;
    if (outcome.firstNul == ChunkOutcome::kNoNul) outcome.firstNul = offset + chunk.size() + longLine.nulOffset;
  }
  outcome.otherEvents = otherEvents_;
  otherEvents_ = 0;
  outcome.columnsChanged = reader_.columnsChanged();
  pieceUsed_ += static_cast<std::size_t>(end - pieceStart);
  // A long line's entry may be as long as a chunk: its piece goes to the table at once, and the
  // memory past kLogScanKeptTextBytes is given back.
  if (longLine.present || pieceUsed_ >= kLogScanDedupeBytes) finish(table);
  return outcome;
}

void ChunkWorker::finish(EntryTable& table) {
  if (!pieceOpen_) return;
  flush(table);
  pieceOpen_ = false;
  locals_.clear();
  texts_.clear();
  if (texts_.capacity() > kLogScanKeptTextBytes) texts_.release();
}

// The open piece's entries to the table, and a new piece from p on.
void ChunkWorker::nextPiece(const char* p, const char*& pieceStart, std::size_t& pieceRoom, EntryTable& table) {
  flush(table);
  startPiece(kLogScanDedupeBytes);
  pieceStart = p;
  pieceRoom = kLogScanDedupeBytes;
}

void ChunkWorker::startPiece(std::size_t bytes) {
  pieceOpen_ = true;
  pieceUsed_ = 0;
  locals_.clear();
  texts_.clear();
  // About two slots per line of a typical log (lines of 100 to 300 bytes, one slot per 256 bytes,
  // then to a power of two), so that they stay in the core's cache; grown when lines are short.
  slots_.assign(std::max<std::size_t>(1024, std::bit_ceil(bytes / 256 + 1)), 0);
}

// Returns 1 for a line without the expected shape, else 0.
unsigned ChunkWorker::addLine(std::string_view line, std::size_t room, LinePosition position) {
  if (reader_.compiled().kind == CompiledFormat::Kind::kCombined) return addCombined(line, EntryLayout::of(line), position);
  // A format's line is read whole, so one too long for that is left out, wherever it stands.
  if (line.size() > kLogScanLongestFormattedLine) return 1;
  EntryParts entry;
  const LineOutcome made = reader_.read(line, room, entry);
  if (made == LineOutcome::kLeftOut) return 1;
  if (made == LineOutcome::kHeader) return 0;
  if (made == LineOutcome::kOtherEvent) {
    ++otherEvents_;
    return 0;
  }
  // Taken in a batch, as the walk's lines are: where its parts stand when both stand in the line, the
  // browser after the address; else (a browser with its escapes undone) both copied side by side into
  // the batch's own room, or, longer than that room, copied only when its piece has not given it
  // before.
  const std::string_view address = entry.address, agent = entry.key;
  const auto at = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
  EntryLayout layout{};
  layout.addressSize = address.size();
  layout.keySize = agent.size();
  layout.addressHasEquals = false;
  if (address.data() != nullptr && agent.data() != nullptr && at(address.data()) >= at(line.data()) &&
      at(address.data() + address.size()) <= at(agent.data()) &&
      at(agent.data() + agent.size()) <= at(line.data() + line.size())) {
    layout.keyStart = static_cast<std::size_t>(agent.data() - address.data());
    formatted_[formattedCount_++] = WalkedLine{address.data(), layout.keyStart + agent.size(), layout, position};
  } else if (const std::size_t size = address.size() + agent.size(); size <= kLogScanBatchTextBytes) {
    // The room is not grown while a batch points into it.
    if (batchTexts_.size() + size > kLogScanBatchTextBytes) flushFormatted();
    if (batchTexts_.capacity() < kLogScanBatchTextBytes) batchTexts_.reserve(kLogScanBatchTextBytes);
    char* text = batchTexts_.data() + batchTexts_.size();
    batchTexts_.resize(batchTexts_.size() + size);
    if (!address.empty()) std::memcpy(text, address.data(), address.size());
    if (!agent.empty()) std::memcpy(text + address.size(), agent.data(), agent.size());
    layout.keyStart = address.size();
    formatted_[formattedCount_++] = WalkedLine{text, size, layout, position};
  } else {
    add(entry, position);
  }
  if (formattedCount_ == kWalkBatch) flushFormatted();
  return made == LineOutcome::kShaped ? 0 : 1;
}

void ChunkWorker::flushFormatted() {
  if (formattedCount_ == 0) return;
  addBatch(formatted_, formattedCount_, *table_);
  formattedCount_ = 0;
  batchTexts_.clear();
}

// The default rule's line, whose entry's parts stand in it as layout says. Returns as addLine.
unsigned ChunkWorker::addCombined(std::string_view line, const EntryLayout& layout, LinePosition position) {
  add(reader_.entryOf(line, layout), position);
  return layout.addressSize != 0 && layout.keyStart != 0 ? 0 : 1;
}

// The walk's lines go straight to the table, without the piece's dedupe: the keys' ids and folded
// hashes from the worker's map (in the cache, found by the keys' bytes), the slots of the batch asked
// for ahead, then each line's slot read once; a line whose entry is held from an earlier line is done
// there, without a lock.
void ChunkWorker::addBatch(const WalkedLine* lines, std::size_t count, EntryTable& table) {
  std::uint64_t keyHashes[kWalkBatch];
  std::uint64_t hashes[kWalkBatch];
  if (!table.keyed()) {
    addBatchToPiece(lines, count, keyHashes, hashes);
    return;
  }
  std::uint64_t addressHashes[kWalkBatch];
  unsigned shards[kWalkBatch];
  KeyRef refs[kWalkBatch];
  keys_.use(table.keys());
  for (std::size_t i = 0; i < count; ++i) {
    const WalkedLine& l = lines[i];
    addressHashes[i] = foldedHash({l.text, l.layout.addressSize});
    keyHashes[i] = KeyCache::spellingHash({l.text + l.layout.keyStart, l.layout.keySize});
    shards[i] = EntryTable::shardOfHash(addressHashes[i]);
    keys_.prefetch(keyHashes[i]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const WalkedLine& l = lines[i];
    if (__builtin_expect(l.layout.addressHasEquals, 0)) continue;  // deduped in its piece, below
    const KeyCache::Hit hit =
        keys_.find({l.text, l.layout.addressSize}, {l.text + l.layout.keyStart, l.layout.keySize}, keyHashes[i]);
    refs[i] = hit.ref;
    hashes[i] = entryHash(addressHashes[i], hit.hash);
    table.prefetch(shards[i], hashes[i]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const WalkedLine& l = lines[i];
    if (__builtin_expect(l.layout.addressHasEquals, 0)) {
      addCombined({l.text, l.size}, l.layout, l.position);
      continue;
    }
    const KeyedEntry entry{l.text, static_cast<std::uint32_t>(l.layout.addressSize), refs[i], l.position, hashes[i]};
    if (soleWriter_) table.insertAlone(shards[i], entry);
    else if (!table.findHeld(shards[i], entry)) table.insertLocked(shards[i], entry);
  }
}

// Where the table holds texts: the lines deduped in their piece first, their hashes computed first and
// their slots fetched ahead.
void ChunkWorker::addBatchToPiece(const WalkedLine* lines, std::size_t count, std::uint64_t* keyHashes,
                                  std::uint64_t* hashes) {
  std::uint64_t addressHashes[kWalkBatch];
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const WalkedLine& l = lines[i];
    addressHashes[i] = foldedHash({l.text, l.layout.addressSize});
    keyHashes[i] = foldedHash({l.text + l.layout.keyStart, l.layout.keySize});
    hashes[i] = entryHash(addressHashes[i], keyHashes[i]);
    __builtin_prefetch(slots_.data() + (hashes[i] & mask));
  }
  for (std::size_t i = 0; i < count; ++i) {
    const WalkedLine& l = lines[i];
    if (__builtin_expect(l.layout.addressHasEquals, 0)) {
      addCombined({l.text, l.size}, l.layout, l.position);
      continue;
    }
    addHashed({{l.text, l.layout.addressSize}, {l.text + l.layout.keyStart, l.layout.keySize}}, l.position,
              addressHashes[i], keyHashes[i], hashes[i]);
  }
}

// An entry straight to the table, uncopied: a long line's, which may be as long as the line.
void ChunkWorker::insertAlone(const EntryParts& entry, LinePosition position, EntryTable& table) {
  const std::uint64_t addressHash = foldedHash(entry.address);
  const std::uint64_t keyHash = foldedHash(entry.key);
  const std::uint64_t hash = entryHash(addressHash, keyHash);
  const unsigned shard = EntryTable::shardOfHash(addressHash);
  if (!table.keyed()) {
    const PendingEntry pending{entry.address, entry.key, position, hash};
    table.insert(shard, &pending, 1);
    return;
  }
  keys_.use(table.keys());
  const KeyedEntry keyed{entry.address.data(), static_cast<std::uint32_t>(entry.address.size()),
                         keys_.findFolded(entry.address, entry.key, keyHash), position, hash};
  table.insert(shard, &keyed, 1);
}

// Keeps the first entry of each class within the chunk: most lines of a log repeat an entry seen a
// little earlier, and those never reach the shared table's locks.
void ChunkWorker::add(const EntryParts& entry, LinePosition position) {
  const std::uint64_t addressHash = foldedHash(entry.address);
  const std::uint64_t keyHash = foldedHash(entry.key);
  addHashed(entry, position, addressHash, keyHash, entryHash(addressHash, keyHash));
}

void ChunkWorker::addHashed(const EntryParts& entry, LinePosition position, std::uint64_t addressHash,
                            std::uint64_t keyHash, std::uint64_t hash) {
  if ((locals_.size() + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  for (;; slot = (slot + 1) & mask) {
    const std::uint64_t held = slots_[slot];
    if (held == 0) break;
    if ((held ^ hash) >> 32 != 0) continue;
    const Local& local = locals_[(held & 0xFFFFFFFFu) - 1];
    if (local.hash == hash && sameEntry(local.address(texts_.data()), local.key(texts_.data()), entry)) return;
  }
  const Local local{texts_.size(), entry.key.size(), position, hash, keyHash,
                    static_cast<std::uint32_t>(entry.address.size()), EntryTable::shardOfHash(addressHash)};
  texts_.resize(local.offset + entry.address.size() + entry.key.size());
  char* out = texts_.data() + local.offset;
  if (!entry.address.empty()) std::memcpy(out, entry.address.data(), entry.address.size());
  if (!entry.key.empty()) std::memcpy(out + entry.address.size(), entry.key.data(), entry.key.size());
  locals_.push_back(local);
  slots_[slot] = slotTag(hash, locals_.size() - 1);
}

void ChunkWorker::rehash(std::size_t slotCount) {
  slots_.assign(slotCount, 0);
  const std::size_t mask = slotCount - 1;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    std::size_t slot = locals_[i].hash & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = slotTag(locals_[i].hash, i);
  }
}

// Hands the chunk's entries to the table, grouped by shard so that each shard's lock is taken once.
void ChunkWorker::flush(EntryTable& table) {
  std::size_t counts[EntryTable::kShards + 1] = {};
  for (const Local& l : locals_) ++counts[l.shard + 1];
  for (unsigned s = 0; s < EntryTable::kShards; ++s) counts[s + 1] += counts[s];
  std::size_t next[EntryTable::kShards];
  std::copy(counts, counts + EntryTable::kShards, next);
  if (!table.keyed()) {
    pendingTexts_.resize(locals_.size());
    for (const Local& l : locals_)
      pendingTexts_[next[l.shard]++] = PendingEntry{l.address(texts_.data()), l.key(texts_.data()), l.position, l.hash};
    for (unsigned s = 0; s < EntryTable::kShards; ++s)
      if (counts[s + 1] > counts[s]) table.insert(s, pendingTexts_.data() + counts[s], counts[s + 1] - counts[s]);
    return;
  }
  keys_.use(table.keys());
  pending_.resize(locals_.size());
  for (const Local& l : locals_) {
    const std::string_view address = l.address(texts_.data());
    pending_[next[l.shard]++] = KeyedEntry{address.data(), l.addressSize,
                                           keys_.findFolded(address, l.key(texts_.data()), l.keyHash), l.position,
                                           l.hash};
  }
  for (unsigned s = 0; s < EntryTable::kShards; ++s)
    if (counts[s + 1] > counts[s]) table.insert(s, pending_.data() + counts[s], counts[s + 1] - counts[s]);
}

}  // namespace kelvane::logscan_detail
