// The chunk worker: line breaks, entries, the chunk's own dedupe, and the hand-over to the table.
#include "logscan/chunk_worker.h"

#include <algorithm>
#include <bit>

#include "common/line_breaks.h"

namespace kelvane::logscan_detail {

namespace {

// Chunks larger than this (a long line's) do not make the local table any larger at first.
constexpr std::size_t kSlotEstimateBytes = 8 * 1024 * 1024;
// A chunk of long entries gives back the memory of its texts beyond this.
constexpr std::size_t kKeptTextBytes = 16 * 1024 * 1024;

// A slot holds the high half of the hash beside the index + 1, so that most probes that do not match
// are told apart without reading the entry.
std::uint64_t tagged(std::uint64_t hash, std::size_t index) noexcept {
  return (hash & ~std::uint64_t{0xFFFFFFFFu}) | (static_cast<std::uint64_t>(index) + 1);
}

}  // namespace

// Finding the breaks and making the entries is most of the scan's time.
ChunkOutcome ChunkWorker::process(std::string_view chunk, std::uint64_t chunkNumber, std::uint64_t offset,
                                  EntryTable& table, const LongLineEntry& longLine) {
  locals_.clear();
  texts_.clear();
  // About two slots per line of a typical log (lines of 100 to 300 bytes); grown when lines are short.
  slots_.assign(
      std::max<std::size_t>(1024, std::bit_ceil(std::min(chunk.size(), kSlotEstimateBytes) / 64 + 1)), 0);
  ChunkOutcome outcome;
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  std::uint32_t lineNumber = 0;
  std::uint64_t unshaped = 0;  // counted here rather than in outcome, so that it stays in a register
  line_breaks::LogBreakFinder breaks(p, end);
  while (p < end) {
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
  outcome.lines = lineNumber;
  outcome.unshaped = unshaped;
  if (longLine.present) {
    ++outcome.lines;
    // Only the default rule reads a line longer than a chunk: no server writes one in its own format.
    if (reader_.compiled().kind != CompiledFormat::Kind::kCombined) ++outcome.unshaped;
    else addLocal(longLine.text, longLine.text.data(), linePosition(chunkNumber, lineNumber++));
  }
  if (longLine.endsAtNul) {
    ++outcome.nulBytes;
    if (outcome.firstNul == ChunkOutcome::kNoNul) outcome.firstNul = offset + chunk.size() + longLine.nulOffset;
  }
  flush(table);
  if (texts_.capacity() > kKeptTextBytes) texts_.release();
  return outcome;
}

std::string_view ChunkWorker::textOf(const Local& local) const noexcept {
  if (local.external != nullptr) return {local.external, local.size};
  return {texts_.data() + local.offset, local.size};
}

// The entry is written straight behind the chunk's earlier ones and taken back if it repeats one.
// Returns 1 for a line without the expected shape, else 0.
unsigned ChunkWorker::addLine(std::string_view line, std::size_t room, LinePosition position) {
  const std::size_t offset = texts_.size();
  const LineOutcome made = reader_.append(line, room, texts_);
  if (made == LineOutcome::kLeftOut) return 1;
  if (!addLocal(std::string_view(texts_.data() + offset, texts_.size() - offset), nullptr, position))
    texts_.resize(offset);
  return made == LineOutcome::kShaped ? 0 : 1;
}

// Keeps the first entry of each class within the chunk: most lines of a log repeat an entry seen a
// little earlier, and those never reach the shared table's locks. entry is held at external, or is
// the end of texts_. Returns whether it was new.
bool ChunkWorker::addLocal(std::string_view entry, const char* external, LinePosition position) {
  const std::uint64_t hash = foldedHash(entry);
  if ((locals_.size() + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t held = slots_[slot];
    if (held == 0) {
      const unsigned shard = EntryTable::shardOf(entryAddress(entry));
      const std::size_t offset = external != nullptr ? 0 : texts_.size() - entry.size();
      locals_.push_back(Local{external, offset, entry.size(), position, hash, shard});
      slots_[slot] = tagged(hash, locals_.size() - 1);
      return true;
    }
    if ((held ^ hash) >> 32 != 0) continue;
    const Local& local = locals_[(held & 0xFFFFFFFFu) - 1];
    if (local.hash == hash && sameUnderCollation(textOf(local), entry)) return false;
  }
}

void ChunkWorker::rehash(std::size_t slotCount) {
  slots_.assign(slotCount, 0);
  const std::size_t mask = slotCount - 1;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    std::size_t slot = locals_[i].hash & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = tagged(locals_[i].hash, i);
  }
}

// Hands the chunk's entries to the table, grouped by shard so that each shard's lock is taken once.
void ChunkWorker::flush(EntryTable& table) {
  std::size_t counts[EntryTable::kShards + 1] = {};
  for (const Local& l : locals_) ++counts[l.shard + 1];
  for (unsigned s = 0; s < EntryTable::kShards; ++s) counts[s + 1] += counts[s];
  pending_.resize(locals_.size());
  std::size_t next[EntryTable::kShards];
  std::copy(counts, counts + EntryTable::kShards, next);
  for (const Local& l : locals_) pending_[next[l.shard]++] = PendingEntry{textOf(l), l.position, l.hash};
  for (unsigned s = 0; s < EntryTable::kShards; ++s)
    if (counts[s + 1] > counts[s]) table.insert(s, pending_.data() + counts[s], counts[s + 1] - counts[s]);
}

}  // namespace kelvane::logscan_detail
