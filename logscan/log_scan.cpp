// The access-log scan: lines to entries, distinct entries, result lines.
#include "logscan/log_scan.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "common/collation.h"
#include "common/integer_text.h"
#include "common/messages.h"
#include "common/text_list.h"
#include "logscan/entry_table.h"
#include "logscan/log_input.h"

namespace kelvane {

using logscan_detail::ByteBuffer;
using logscan_detail::ByteSource;
using logscan_detail::Entry;
using logscan_detail::EntryTable;
using logscan_detail::LinePosition;
using logscan_detail::LongLineEntry;
using logscan_detail::PendingEntry;

namespace {

// Input is cut into chunks of about this size at line breaks. Each chunk is one unit of work for a
// worker; the buffers in flight (a few per worker) are the fixed part of the memory.
constexpr std::size_t kChunkBytes = 2 * 1024 * 1024;

// Workers beyond this many gain little (the copy out of the page cache and memory bandwidth bound the
// scan) and each costs a few chunks of memory.
constexpr unsigned kMaxDefaultThreads = 32;

// The cores this process may run on (a CPU set or taskset may allow fewer than the machine has).
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string_view afterLastQuote(std::string_view text) noexcept {
  const void* quote = text.empty() ? nullptr : ::memrchr(text.data(), '"', text.size());
  if (quote == nullptr) return text;
  return text.substr(logscan_detail::offsetIn(text, quote) + 1);
}

// Appends the entry of one log line to out: the text before the first blank, "=", and the part after
// the last double quote of the line without its last character.
void appendEntryOfLine(std::string_view line, std::string& out) {
  const void* blank = line.empty() ? nullptr : std::memchr(line.data(), ' ', line.size());
  const std::string_view address =
      blank == nullptr ? std::string_view() : line.substr(0, logscan_detail::offsetIn(line, blank));
  const std::string_view key = afterLastQuote(line.substr(0, line.empty() ? 0 : line.size() - 1));
  out.append(address);
  out += '=';
  out.append(key);
}

// Where a chunk may end: after an LF, or after a CR whose next byte is known and is no LF (a CR LF
// pair must stay in one chunk). Returns 0 when the bytes hold no such place.
std::size_t chunkCut(const char* bytes, std::size_t size) noexcept {
  if (size == 0) return 0;
  if (const void* lf = ::memrchr(bytes, '\n', size)) return static_cast<const char*>(lf) - bytes + 1;
  // No LF at all, so any CR but the last byte is followed by something else.
  for (std::size_t i = size - 1; i-- > 0;)
    if (bytes[i] == '\r') return i + 1;
  return 0;
}

// What one chunk gave.
struct ChunkOutcome {
  std::uint64_t lines = 0;
  bool ended = false;  // a NUL ended the input in this chunk
};

// Turns chunks into entries; one per thread, its buffers reused from chunk to chunk.
class ChunkWorker {
 public:
  // Splits chunk (which begins at a line start) into lines, dedupes its entries and inserts them into
  // table. last: the chunk ends the input, so a line without a break at its end counts. longLine, when
  // present, is the entry of one more line after those of chunk.
  //
  // The lines are those TextSplitter gives: a line ends at CR, LF or NUL, one CR and then one LF are
  // skipped after it, a NUL ends the text. The breaks are found with memchr rather than byte by byte;
  // this loop is most of the scan's time.
  ChunkOutcome process(std::string_view chunk, std::uint64_t chunkNumber, bool last, EntryTable& table,
                       const LongLineEntry& longLine) {
    locals_.clear();
    texts_.clear();
    // About two slots per line of a typical log (lines of 100 to 300 bytes); grown when lines are short.
    slots_.assign(std::max<std::size_t>(1024, std::bit_ceil(std::min(chunk.size(), kSlotEstimateBytes) / 64 + 1)), 0);
    ChunkOutcome outcome;
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    if (const void* nul = chunk.empty() ? nullptr : std::memchr(p, '\0', chunk.size())) {
      // Nothing after the NUL counts; the text before it on its line is a line.
      end = static_cast<const char*>(nul);
      outcome.ended = true;
      last = true;
    }
    std::uint32_t lineNumber = 0;
    // The next LF and the next CR at or after p (or end), each searched again only once p has passed
    // it, so that a file of lone CRs is not searched to its end for an LF on every line.
    const char* nextLf = find(p, end, '\n');
    const char* nextCr = find(p, end, '\r');
    while (p < end) {
      if (nextLf < p) nextLf = find(p, end, '\n');
      if (nextCr < p) nextCr = find(p, end, '\r');
      const char* stop = std::min(nextLf, nextCr);
      if (stop == end && !last) break;  // cannot happen: chunks end at a break
      addLine(std::string_view(p, static_cast<std::size_t>(stop - p)),
              logscan_detail::linePosition(chunkNumber, lineNumber++));
      if (stop == end) break;
      p = stop + 1;
      if (*stop == '\r' && p < end && *p == '\n') ++p;
    }
    if (!outcome.ended) {
      if (longLine.present)
        addLocal(longLine.text, longLine.text.data(), logscan_detail::linePosition(chunkNumber, lineNumber++));
      outcome.ended = longLine.endsInput;
    }
    outcome.lines = lineNumber;
    flush(table);
    // A chunk of long entries gives that memory back.
    if (texts_.capacity() > kKeptTextBytes) std::string().swap(texts_);
    return outcome;
  }

 private:
  // Chunks larger than this (a long line's) do not make the local table any larger at first.
  static constexpr std::size_t kSlotEstimateBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kKeptTextBytes = 16 * 1024 * 1024;

  struct Local {
    const char* external;  // the text where it is held outside texts_, else nullptr
    std::size_t offset;    // in texts_
    std::size_t size;
    LinePosition position;
    std::uint64_t hash;
    unsigned shard;
  };

  static const char* find(const char* from, const char* end, char c) noexcept {
    if (from == end) return end;  // memchr must not see the null data of an empty view
    const void* at = std::memchr(from, c, static_cast<std::size_t>(end - from));
    return at != nullptr ? static_cast<const char*>(at) : end;
  }

  std::string_view textOf(const Local& local) const noexcept {
    if (local.external != nullptr) return {local.external, local.size};
    return std::string_view(texts_).substr(local.offset, local.size);
  }

  // The entry is written straight behind the chunk's earlier ones and taken back if it repeats one.
  void addLine(std::string_view line, LinePosition position) {
    const std::size_t offset = texts_.size();
    appendEntryOfLine(line, texts_);
    if (!addLocal(std::string_view(texts_).substr(offset), nullptr, position)) texts_.resize(offset);
  }

  // Keeps the first entry of each class within the chunk: most lines of a log repeat an entry seen a
  // little earlier, and those never reach the shared table's locks. entry is held at external, or is
  // the end of texts_. Returns whether it was new.
  bool addLocal(std::string_view entry, const char* external, LinePosition position) {
    const std::uint64_t hash = logscan_detail::foldedHash(entry);
    if ((locals_.size() + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const std::uint64_t held = slots_[slot];
      if (held == 0) {
        const unsigned shard = EntryTable::shardOf(logscan_detail::entryAddress(entry));
        const std::size_t offset = external != nullptr ? 0 : texts_.size() - entry.size();
        locals_.push_back(Local{external, offset, entry.size(), position, hash, shard});
        slots_[slot] = tagged(hash, locals_.size() - 1);
        return true;
      }
      if ((held ^ hash) >> 32 != 0) continue;
      const Local& local = locals_[(held & 0xFFFFFFFFu) - 1];
      if (local.hash == hash && logscan_detail::sameUnderCollation(textOf(local), entry)) return false;
    }
  }

  // A slot holds the high half of the hash beside the index + 1, so that most probes that do not match
  // are told apart without reading the entry.
  static std::uint64_t tagged(std::uint64_t hash, std::size_t index) noexcept {
    return (hash & ~std::uint64_t{0xFFFFFFFFu}) | (static_cast<std::uint64_t>(index) + 1);
  }

  void rehash(std::size_t slotCount) {
    slots_.assign(slotCount, 0);
    const std::size_t mask = slotCount - 1;
    for (std::size_t i = 0; i < locals_.size(); ++i) {
      std::size_t slot = locals_[i].hash & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = tagged(locals_[i].hash, i);
    }
  }

  // Hands the chunk's entries to the table, grouped by shard so that each shard's lock is taken once.
  void flush(EntryTable& table) {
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

  std::string texts_;
  std::vector<Local> locals_;
  std::vector<std::uint64_t> slots_;
  std::vector<PendingEntry> pending_;
};

}  // namespace

std::string TextAfterLastQuote(std::string_view text) { return std::string(afterLastQuote(text)); }

LogLoadError::LogLoadError(std::string path, std::string reason)
    : Error(msg::format(msg::kCannotOpenFile, path)), path_(std::move(path)), reason_(std::move(reason)) {}

struct LogScan::State {
  unsigned threads;
  std::size_t chunkBytes;
  LogScanProgress progress;
  EntryTable table;
  std::uint64_t nextChunk = 0;  // the number the next chunk of any input gets
  std::uint64_t lines = 0;

  void add(ByteSource& source);
  void addRanges(int fd, const std::string& name, std::uint64_t origin, std::uint64_t size);
  // Reads fd from its offset; regularRest is the rest of a regular file, else 0.
  void addDescriptor(int fd, const std::string& name, std::uint64_t regularRest);

  // Runs one input through a pipeline; a failure undoes all that the input inserted.
  template <class Run>
  void addInput(Run&& run);
};

namespace {

// Runs one input through the workers, in one of two ways: run() reads on the calling thread and hands
// line-aligned chunks to the workers, which start with the second chunk, so that a small input costs no
// thread; runRanges() lets the workers read a regular file's byte ranges themselves.
class Pipeline {
 public:
  Pipeline(EntryTable& table, unsigned threads, std::size_t chunkBytes, std::uint64_t firstChunk)
      : table_(table), threads_(threads), chunkBytes_(chunkBytes), firstChunk_(firstChunk) {}

  ~Pipeline() { stopWorkers(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Reads source to its end (or to a NUL), then waits for every chunk to be inserted. Returns the number
  // of chunks numbered (the next input's first number is firstChunk + that). Raises what the source or
  // a worker raised.
  std::uint64_t run(ByteSource& source, const LogScanProgress& progress) {
    std::uint64_t chunks = 0;
    try {
      chunks = read(source, progress);
    } catch (...) {
      // No worker may touch the table once this returns: the caller undoes the input.
      waitIdle();
      stopWorkers();
      throw;
    }
    waitIdle();
    stopWorkers();
    if (error_) std::rethrow_exception(error_);
    if (progress && source.total() != 0) progress(source.total(), source.total());
    return chunks;
  }

  // Reads size bytes of a regular, uncompressed file from origin in ranges that the workers read
  // themselves (pread), so that copying the file out of the page cache is spread over the cores too.
  // The calling thread only reports progress. Returns the number of chunks numbered; raises what a
  // read or a worker raised.
  std::uint64_t runRanges(int fd, const std::string& name, std::uint64_t origin, std::uint64_t size,
                          const LogScanProgress& progress) {
    const std::uint64_t count = (size + chunkBytes_ - 1) / chunkBytes_;
    std::atomic<std::uint64_t> next{0};
    std::uint64_t finished = 0;   // ranges done, under mutex_
    std::uint64_t bytesDone = 0;  // their bytes, under mutex_
    auto loop = [&] {
      logscan_detail::RangeReader reader(fd, name, origin, size);
      ChunkWorker worker;
      for (std::uint64_t k; (k = next.fetch_add(1)) < count;) {
        const std::uint64_t chunk = firstChunk_ + k;
        const std::uint64_t begin = k * chunkBytes_;
        const std::uint64_t end = std::min<std::uint64_t>(size, begin + chunkBytes_);
        if (chunk < ended_.load() && !failed_.load()) {
          try {
            const auto lines = reader.linesStartingIn(begin, end);
            record(chunk, worker.process(lines.bytes, chunk, lines.atEnd, table_, lines.longLine));
          } catch (...) {
            fail();
          }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished;
        bytesDone += end - begin;
        changed_.notify_all();
      }
    };
    for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back(loop);
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      std::uint64_t reported = 0;
      while (finished < count) {
        changed_.wait(lock, [&] { return finished == count || (progress && bytesDone != reported); });
        if (progress && bytesDone != reported) {
          reported = bytesDone;
          lock.unlock();
          progress(reported, size);
          lock.lock();
        }
      }
    } catch (...) {
      failed_.store(true);
      stopWorkers();
      throw;
    }
    stopWorkers();
    if (error_) std::rethrow_exception(error_);
    return count;
  }

  // Lines of the input up to the NUL that ended it, if one did.
  std::uint64_t lines() const {
    std::uint64_t n = 0;
    for (const ChunkOutcome& o : outcomes_) {
      n += o.lines;
      if (o.ended) break;
    }
    return n;
  }

  // The first chunk after the one whose NUL ended the input, or none.
  std::uint64_t endChunk() const noexcept { return ended_.load(); }

 private:
  struct Buffer {
    ByteBuffer bytes;
    std::size_t size = 0;  // of the whole lines at the start of bytes
    std::uint64_t chunk = 0;
    bool last = false;
    LongLineEntry longLine;  // held in bytes
  };

  std::uint64_t read(ByteSource& source, const LogScanProgress& progress) {
    ByteBuffer carry;  // the start of a line that the previous buffer did not end
    std::uint64_t chunk = firstChunk_;
    bool end = false;
    while (!end && !stopping()) {
      Buffer& buffer = takeFree();
      buffer.longLine = {};
      // The carried start of a line and a chunk's worth of new bytes.
      const std::size_t capacity = carry.size() + chunkBytes_;
      buffer.bytes.reserve(capacity);
      buffer.bytes.resize(capacity);
      if (carry.size() != 0) std::memcpy(buffer.bytes.data(), carry.data(), carry.size());
      std::size_t size = carry.size();
      while (size < capacity) {
        const std::size_t n = source.read(buffer.bytes.data() + size, capacity - size);
        if (n == 0) {
          end = true;
          break;
        }
        size += n;
      }
      buffer.bytes.resize(size);
      if (progress) progress(source.consumed(), source.total());
      const std::size_t cut = end ? size : chunkCut(buffer.bytes.data(), size);
      carry.clear();
      if (cut == 0 && !end) {
        // No line ends within a whole chunk: the rest of this line is read piece by piece and only what
        // its entry needs is kept; the line becomes a chunk of its own.
        end = readLongLine(source, progress, buffer, carry);
        buffer.size = 0;
      } else {
        carry.append(buffer.bytes.data() + cut, size - cut);
        buffer.size = cut;
      }
      buffer.chunk = chunk++;
      buffer.last = end;
      dispatch(buffer, !end);
    }
    return chunk - firstChunk_;
  }

  // Reads on the line whose start fills buffer.bytes, up to its end, and puts its entry into
  // buffer.longLine; what follows the line end goes into carry. Returns whether the input ended.
  bool readLongLine(ByteSource& source, const LogScanProgress& progress, Buffer& buffer, ByteBuffer& carry) {
    ByteBuffer& bytes = buffer.bytes;
    logscan_detail::LongLine line(0);
    std::size_t scanned = 0;
    bool end = false;
    for (;;) {
      if (const char* stop = logscan_detail::findLineEnd(bytes.data() + scanned, bytes.size() - scanned)) {
        const std::size_t at = static_cast<std::size_t>(stop - bytes.data());
        const char brk = *stop;
        std::size_t rest = at + 1;
        if (brk == '\r' && rest < bytes.size() && bytes.data()[rest] == '\n') ++rest;
        carry.append(bytes.data() + rest, bytes.size() - rest);
        if (brk == '\r' && at + 1 == bytes.size()) {
          // The LF of a CR LF pair may be the next byte in.
          char next = 0;
          if (source.read(&next, 1) == 0)
            end = true;
          else if (next != '\n')
            carry.append(&next, 1);
        }
        buffer.longLine.endsInput = brk == '\0';
        // Empty text before a NUL is no line.
        if (buffer.longLine.endsInput && at == 0) return false;
        bytes.resize(at);
        line.shorten(bytes);
        break;
      }
      line.shorten(bytes);
      scanned = bytes.size();
      bytes.resize(scanned + chunkBytes_);
      const std::size_t n = source.read(bytes.data() + scanned, chunkBytes_);
      bytes.resize(scanned + n);
      if (n == 0) {
        end = true;
        break;
      }
      if (progress) progress(source.consumed(), source.total());
    }
    const std::size_t size = line.makeEntry(bytes);
    buffer.longLine.present = true;
    buffer.longLine.text = std::string_view(bytes.data(), size);
    return end;
  }

  bool stopping() const {
    return ended_.load() != kNone || failed_.load();
  }

  Buffer& takeFree() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_.empty() && buffers_.size() < bufferLimit()) {
      buffers_.push_back(std::make_unique<Buffer>());
      return *buffers_.back();
    }
    changed_.wait(lock, [this] { return !free_.empty(); });
    Buffer* b = free_.back();
    free_.pop_back();
    return *b;
  }

  void giveBack(Buffer& buffer) {
    // A buffer that grew for a long line gives that memory back at once.
    if (buffer.bytes.capacity() > 2 * chunkBytes_) buffer.bytes.release();
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(&buffer);
    changed_.notify_all();
  }

  // One buffer per worker and two for the reader keep the workers busy while the reader fills the next.
  std::size_t bufferLimit() const noexcept { return threads_ <= 1 ? 1 : std::size_t{threads_} + 2; }

  void dispatch(Buffer& buffer, bool moreToCome) {
    if (threads_ <= 1 || (workers_.empty() && !moreToCome)) {
      work(inline_, buffer);
      return;
    }
    if (workers_.empty())
      for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { workerLoop(); });
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(&buffer);
    ++busy_;
    changed_.notify_all();
  }

  void workerLoop() {
    ChunkWorker worker;
    for (;;) {
      Buffer* buffer;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !ready_.empty() || quit_; });
        if (ready_.empty()) return;
        buffer = ready_.front();
        ready_.pop_front();
      }
      work(worker, *buffer);
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
      changed_.notify_all();
    }
  }

  // Processes one buffer and returns it to the free list. A failure stops the input.
  void work(ChunkWorker& worker, Buffer& buffer) {
    // Past a NUL nothing counts; the chunk is skipped.
    if (buffer.chunk < ended_.load() && !failed_.load()) {
      try {
        const std::string_view bytes(buffer.bytes.data(), buffer.size);
        record(buffer.chunk, worker.process(bytes, buffer.chunk, buffer.last, table_, buffer.longLine));
      } catch (...) {
        fail();
      }
    }
    giveBack(buffer);
  }

  void record(std::uint64_t chunk, const ChunkOutcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t index = chunk - firstChunk_;
    if (outcomes_.size() <= index) outcomes_.resize(index + 1);
    outcomes_[index] = outcome;
    if (outcome.ended) {
      // The earliest NUL wins; chunks are done out of order.
      std::uint64_t expected = ended_.load();
      while (chunk + 1 < expected && !ended_.compare_exchange_weak(expected, chunk + 1)) {
      }
    }
  }

  // Called in a catch block: keeps the first failure and stops the input.
  void fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::current_exception();
    failed_.store(true);
  }

  void waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_.empty() && busy_ == 0; });
  }

  void stopWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      changed_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  EntryTable& table_;
  const unsigned threads_;
  const std::size_t chunkBytes_;
  const std::uint64_t firstChunk_;
  ChunkWorker inline_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::vector<Buffer*> free_;
  std::deque<Buffer*> ready_;
  std::size_t busy_ = 0;
  bool quit_ = false;
  std::vector<std::thread> workers_;
  std::vector<ChunkOutcome> outcomes_;
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> ended_{kNone};
};

}  // namespace

template <class Run>
void LogScan::State::addInput(Run&& run) {
  const std::uint64_t first = nextChunk;
  Pipeline pipeline(table, threads, chunkBytes, first);
  try {
    nextChunk += run(pipeline);
  } catch (...) {
    // Undo what this input inserted: every entry of it stands at or after its first chunk.
    table.dropFrom(logscan_detail::linePosition(first, 0));
    nextChunk = first;
    throw;
  }
  const std::uint64_t end = pipeline.endChunk();
  if (end < nextChunk) table.dropFrom(logscan_detail::linePosition(end, 0));
  lines += pipeline.lines();
}

void LogScan::State::add(ByteSource& source) {
  addInput([&](Pipeline& p) { return p.run(source, progress); });
}

void LogScan::State::addDescriptor(int fd, const std::string& name, std::uint64_t regularRest) {
  const off_t origin = regularRest != 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
  // A large plain file is read by the workers in ranges; anything else (a pipe, gzip, a small file, one
  // thread) through one reader.
  if (origin >= 0 && threads > 1 && regularRest >= 2 * std::uint64_t{chunkBytes} &&
      !logscan_detail::startsWithGzip(fd, static_cast<std::uint64_t>(origin))) {
    addRanges(fd, name, static_cast<std::uint64_t>(origin), regularRest);
    // Leave the descriptor where a plain read would have left it.
    ::lseek(fd, origin + static_cast<off_t>(regularRest), SEEK_SET);
    return;
  }
  auto source = logscan_detail::openDescriptorSource(fd, name, regularRest);
  add(*source);
}

void LogScan::State::addRanges(int fd, const std::string& name, std::uint64_t origin, std::uint64_t size) {
  addInput([&](Pipeline& p) {
    const std::uint64_t chunks = p.runRanges(fd, name, origin, size, progress);
    if (progress) progress(size, size);
    return chunks;
  });
}

LogScan::LogScan(unsigned threads) : LogScan(threads, 0) {}

LogScan::LogScan(unsigned threads, std::size_t chunkBytes) : state_(std::make_unique<State>()) {
  if (threads == 0) threads = std::min(usableCores(), kMaxDefaultThreads);
  state_->threads = threads;
  state_->chunkBytes = chunkBytes == 0 ? kChunkBytes : chunkBytes;
}

LogScan::~LogScan() = default;
LogScan::LogScan(LogScan&&) noexcept = default;
LogScan& LogScan::operator=(LogScan&&) noexcept = default;

void LogScan::setProgress(LogScanProgress onProgress) { state_->progress = std::move(onProgress); }

namespace {

// Why a file cannot be opened, for a refusal that openForReadingDenyWriters reports without a reason.
std::string whyNotOpened(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "held open for writing by another process";
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// The bytes left in fd when it is a regular file (read no further, even while it grows), else 0.
std::uint64_t regularFileRest(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || at >= st.st_size) return 0;
  return static_cast<std::uint64_t>(st.st_size - at);
}

}  // namespace

void LogScan::addFile(const std::string& path, Writers writers) {
  int fd = -1;
  if (writers == Writers::kRefuse) {
    try {
      fd = openForReadingDenyWriters(path);
    } catch (const Error&) {
      throw LogLoadError(path, whyNotOpened(path));
    }
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw LogLoadError(path, std::strerror(errno));
  }
  FileCloser closer(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st {};
  // An empty regular file has nothing to read; the limit of 0 would mean "no limit".
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return;
  state_->addDescriptor(fd, path, regularFileRest(fd));
}

void LogScan::addDescriptor(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw LogLoadError(name, std::strerror(errno));
  const std::uint64_t rest = regularFileRest(fd);
  if (S_ISREG(st.st_mode) && rest == 0) return;
  state_->addDescriptor(fd, name, rest);
}

void LogScan::addText(std::string_view text) {
  auto source = logscan_detail::openTextSource(text);
  state_->add(*source);
}

std::uint64_t LogScan::lineCount() const noexcept { return state_->lines; }

std::size_t LogScan::entryCount() const noexcept { return state_->table.size(); }

namespace {

// One address of the results.
struct Address {
  std::string_view text;
  const Entry* first;    // its collation-least entry, where the third pass lists it
  std::uint64_t count;   // its entries
  std::uint64_t prefix;  // the weights of first's first eight bytes, to sort by without reading texts
};

// The addresses of one shard's entries.
std::vector<Address> countAddresses(const std::vector<Entry>& entries) {
  std::vector<Address> addresses;
  // Open addressing on the address text, compared byte for byte; at most one half full.
  std::vector<std::uint32_t> slots(std::bit_ceil(entries.size() * 2 + 2), 0);
  const std::size_t mask = slots.size() - 1;
  for (const Entry& e : entries) {
    const std::string_view text = logscan_detail::entryAddress(e.view());
    std::size_t slot = logscan_detail::foldedHash(text) & mask;
    while (slots[slot] != 0 && addresses[slots[slot] - 1].text != text) slot = (slot + 1) & mask;
    if (slots[slot] == 0) {
      addresses.push_back(Address{text, &e, 1, 0});
      slots[slot] = static_cast<std::uint32_t>(addresses.size());
      continue;
    }
    Address& a = addresses[slots[slot] - 1];
    ++a.count;
    if (collate(e.view(), a.first->view()) < 0) a.first = &e;
  }
  // A text that ends within eight bytes has weight 0 after its end (no entry holds a NUL), so it sorts
  // before its extensions, as the collation has it.
  for (Address& a : addresses) {
    const std::string_view t = a.first->view();
    for (std::size_t i = 0; i < 8; ++i)
      a.prefix = (a.prefix << 8) | (i < t.size() ? collationWeight(static_cast<unsigned char>(t[i])) : 0);
  }
  return addresses;
}

}  // namespace

std::vector<std::string> LogScan::resultLines(std::string_view limitText) const {
  return resultLines([limitText] { return std::string(limitText); });
}

std::vector<std::string> LogScan::resultLines(const std::function<std::string()>& limitText) const {
  if (state_->table.size() == 0) return {};
  // The third pass reads the limit at its first entry, before it lists anything.
  const std::int64_t limit = readIntegerText(limitText());

  // The third pass handles each address (the entry's text before its first "=", letter case counting)
  // at its first entry in sorted order and counts every entry that carries it; so each address stands
  // at the collation-least of its entries. All entries of an address share a shard, so the shards are
  // counted in parallel and only the addresses are sorted together.
  std::vector<std::vector<Address>> perShard(EntryTable::kShards);
  std::atomic<unsigned> nextShard{0};
  auto countShards = [&] {
    for (unsigned s; (s = nextShard.fetch_add(1)) < EntryTable::kShards;)
      perShard[s] = countAddresses(state_->table.shard(s));
  };
  // Threads pay only for many entries.
  const unsigned helpers =
      state_->table.size() < 50000 ? 0 : std::min(state_->threads, EntryTable::kShards) - 1;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(countShards);
  countShards();
  for (std::thread& t : threads) t.join();

  std::vector<Address> order;
  for (auto& addresses : perShard) order.insert(order.end(), addresses.begin(), addresses.end());
  std::sort(order.begin(), order.end(), [](const Address& a, const Address& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return collate(a.first->view(), b.first->view()) < 0;
  });

  std::vector<std::string> lines;
  for (const Address& a : order) {
    if (static_cast<std::int64_t>(a.count) < limit) continue;
    std::string line(a.text);
    line += " - ";
    line += std::to_string(a.count);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kelvane
