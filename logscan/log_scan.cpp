// The access-log scan: lines to entries, distinct entries, result lines.
#include "logscan/log_scan.h"

#include <fcntl.h>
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
#include <unordered_map>

#include "common/collation.h"
#include "common/integer_text.h"
#include "common/messages.h"
#include "common/text_list.h"
#include "logscan/entry_table.h"
#include "logscan/log_input.h"

namespace kelvane {

using logscan_detail::ByteSource;
using logscan_detail::Entry;
using logscan_detail::EntryTable;
using logscan_detail::LinePosition;
using logscan_detail::PendingEntry;

namespace {

// Input is cut into chunks of about this size at line breaks. Each chunk is one unit of work for a
// worker; the buffers in flight (a few per worker) are the fixed part of the memory.
constexpr std::size_t kChunkBytes = 4 * 1024 * 1024;

std::string_view afterLastQuote(std::string_view text) noexcept {
  const std::size_t quote = text.rfind('"');
  return quote == std::string_view::npos ? text : text.substr(quote + 1);
}

// Writes the entry of one log line into out: the text before the first blank, "=", and the part after
// the last double quote of the line without its last character.
void entryOfLine(std::string_view line, std::string& out) {
  const std::size_t blank = line.find(' ');
  const std::string_view address = blank == std::string_view::npos ? std::string_view() : line.substr(0, blank);
  const std::string_view key = afterLastQuote(line.substr(0, line.empty() ? 0 : line.size() - 1));
  out.assign(address);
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
  // table. last: the chunk ends the input, so a line without a break at its end counts.
  ChunkOutcome process(std::string_view chunk, std::uint64_t chunkNumber, bool last, EntryTable& table) {
    locals_.clear();
    texts_.clear();
    slots_.assign(std::max<std::size_t>(1024, std::bit_ceil(chunk.size() / 32 + 1)), 0);
    ChunkOutcome outcome;
    std::uint32_t lineNumber = 0;
    auto onLine = [&](std::string_view line) {
      entryOfLine(line, entry_);
      addLocal(logscan_detail::linePosition(chunkNumber, lineNumber++));
    };
    TextSplitter splitter;
    outcome.ended = !splitter.feed(chunk, onLine);
    if (last && !outcome.ended) splitter.finish(onLine);
    outcome.lines = lineNumber;
    flush(table);
    return outcome;
  }

 private:
  struct Local {
    std::size_t offset;
    std::size_t size;
    LinePosition position;
    std::uint64_t hash;
  };

  // Keeps the first entry of each class within the chunk: most lines of a log repeat an entry seen a
  // little earlier, and those never reach the shared table's locks.
  void addLocal(LinePosition position) {
    const std::uint64_t hash = collationHash(entry_);
    if ((locals_.size() + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t held = slots_[slot];
      if (held == 0) {
        locals_.push_back(Local{texts_.size(), entry_.size(), position, hash});
        texts_ += entry_;
        slots_[slot] = static_cast<std::uint32_t>(locals_.size());
        return;
      }
      const Local& local = locals_[held - 1];
      if (local.hash == hash && local.size == entry_.size() &&
          collate(std::string_view(texts_).substr(local.offset, local.size), entry_) == 0)
        return;
    }
  }

  void rehash(std::size_t slotCount) {
    slots_.assign(slotCount, 0);
    const std::size_t mask = slotCount - 1;
    for (std::uint32_t i = 0; i < locals_.size(); ++i) {
      std::size_t slot = locals_[i].hash & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = i + 1;
    }
  }

  // Hands the chunk's entries to the table, grouped by shard so that each shard's lock is taken once.
  void flush(EntryTable& table) {
    std::size_t counts[EntryTable::kShards + 1] = {};
    for (const Local& l : locals_) ++counts[EntryTable::shardOf(l.hash) + 1];
    for (unsigned s = 0; s < EntryTable::kShards; ++s) counts[s + 1] += counts[s];
    pending_.resize(locals_.size());
    std::size_t next[EntryTable::kShards];
    std::copy(counts, counts + EntryTable::kShards, next);
    const std::string_view texts(texts_);
    for (const Local& l : locals_)
      pending_[next[EntryTable::shardOf(l.hash)]++] = PendingEntry{texts.substr(l.offset, l.size), l.position, l.hash};
    for (unsigned s = 0; s < EntryTable::kShards; ++s)
      if (counts[s + 1] > counts[s]) table.insert(s, pending_.data() + counts[s], counts[s + 1] - counts[s]);
  }

  std::string entry_;
  std::string texts_;
  std::vector<Local> locals_;
  std::vector<std::uint32_t> slots_;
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
};

namespace {

// Reads one input on the calling thread and spreads its chunks over workers. The workers start with the
// second chunk, so a small input costs no thread.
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
    std::vector<char> bytes;
    std::size_t size = 0;
    std::uint64_t chunk = 0;
    bool last = false;
  };

  std::uint64_t read(ByteSource& source, const LogScanProgress& progress) {
    std::vector<char> carry;  // the start of a line that the previous buffer did not end
    std::uint64_t chunk = firstChunk_;
    bool end = false;
    while (!end && !stopping()) {
      Buffer& buffer = takeFree();
      // Room for at least as many new bytes as are carried, so that a long line is read in doubling
      // steps and only it is ever held whole.
      const std::size_t capacity = std::max(chunkBytes_, carry.size() * 2);
      buffer.bytes.resize(capacity);
      std::copy(carry.begin(), carry.end(), buffer.bytes.begin());
      std::size_t size = carry.size();
      while (size < capacity) {
        const std::size_t n = source.read(buffer.bytes.data() + size, capacity - size);
        if (n == 0) {
          end = true;
          break;
        }
        size += n;
      }
      if (progress) progress(source.consumed(), source.total());
      const std::size_t cut = end ? size : chunkCut(buffer.bytes.data(), size);
      carry.assign(buffer.bytes.begin() + static_cast<std::ptrdiff_t>(cut),
                   buffer.bytes.begin() + static_cast<std::ptrdiff_t>(size));
      if (cut == 0 && !end) {
        giveBack(buffer);
        continue;
      }
      buffer.size = cut;
      buffer.chunk = chunk++;
      buffer.last = end;
      dispatch(buffer, !end);
    }
    return chunk - firstChunk_;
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
    if (buffer.bytes.capacity() > chunkBytes_) std::vector<char>().swap(buffer.bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(&buffer);
    changed_.notify_all();
  }

  // Two buffers per worker keep every worker busy while the reader fills the next one.
  std::size_t bufferLimit() const noexcept { return threads_ <= 1 ? 1 : std::size_t{threads_} * 2 + 1; }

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
        const ChunkOutcome outcome =
            worker.process(std::string_view(buffer.bytes.data(), buffer.size), buffer.chunk, buffer.last, table_);
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t index = buffer.chunk - firstChunk_;
        if (outcomes_.size() <= index) outcomes_.resize(index + 1);
        outcomes_[index] = outcome;
        if (outcome.ended) {
          std::uint64_t expected = ended_.load();
          while (buffer.chunk + 1 < expected && !ended_.compare_exchange_weak(expected, buffer.chunk + 1)) {
          }
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_.store(true);
      }
    }
    giveBack(buffer);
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

void LogScan::State::add(ByteSource& source) {
  const std::uint64_t first = nextChunk;
  Pipeline pipeline(table, threads, chunkBytes, first);
  try {
    nextChunk += pipeline.run(source, progress);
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

LogScan::LogScan(unsigned threads) : LogScan(threads, 0) {}

LogScan::LogScan(unsigned threads, std::size_t chunkBytes) : state_(std::make_unique<State>()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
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
  auto source = logscan_detail::openDescriptorSource(fd, path, regularFileRest(fd));
  state_->add(*source);
}

void LogScan::addDescriptor(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw LogLoadError(name, std::strerror(errno));
  const std::uint64_t rest = regularFileRest(fd);
  if (S_ISREG(st.st_mode) && rest == 0) return;
  auto source = logscan_detail::openDescriptorSource(fd, name, rest);
  state_->add(*source);
}

void LogScan::addText(std::string_view text) {
  auto source = logscan_detail::openTextSource(text);
  state_->add(*source);
}

std::uint64_t LogScan::lineCount() const noexcept { return state_->lines; }

std::size_t LogScan::entryCount() const noexcept { return state_->table.size(); }

std::vector<std::string> LogScan::resultLines(std::string_view limitText) const {
  return resultLines([limitText] { return std::string(limitText); });
}

std::vector<std::string> LogScan::resultLines(const std::function<std::string()>& limitText) const {
  if (state_->table.size() == 0) return {};
  // The third pass reads the limit at its first entry, before it lists anything.
  const std::int64_t limit = readIntegerText(limitText());

  // The third pass handles each address (the entry's text before its first "=", letter case counting)
  // at its first entry in sorted order and counts every entry that carries it; so each address stands
  // at the collation-least of its entries.
  struct Address {
    std::string_view text;
    const Entry* first;
    std::uint64_t count;
  };
  std::vector<Address> addresses;
  std::unordered_map<std::string_view, std::size_t> byText;
  for (const Entry* e : state_->table.all()) {
    const std::string_view text = e->view().substr(0, e->view().find('='));
    const auto [it, added] = byText.try_emplace(text, addresses.size());
    if (added) {
      addresses.push_back(Address{text, e, 1});
      continue;
    }
    Address& a = addresses[it->second];
    ++a.count;
    if (collate(e->view(), a.first->view()) < 0) a.first = e;
  }
  std::sort(addresses.begin(), addresses.end(),
            [](const Address& a, const Address& b) { return collate(a.first->view(), b.first->view()) < 0; });

  std::vector<std::string> lines;
  for (const Address& a : addresses) {
    if (static_cast<std::int64_t>(a.count) < limit) continue;
    std::string line(a.text);
    line += " - ";
    line += std::to_string(a.count);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kelvane
