// The pipeline: the reader on the calling thread or the range readers on the workers, the buffers
// between them, and the hand-over of outcomes and failures.
#include "logscan/pipeline.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/line_breaks.h"
#include "common/posix_file.h"
#include "common/tunables.h"
#include "logscan/range_reader.h"

namespace kelvane::logscan_detail {

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Whether the table may still choose how it holds entries: only while it is empty.
bool choosing(const EntryTable& table) noexcept { return table.keyed() && table.size() == 0; }

// Lets the table choose how it holds entries from the keys of the first lines of sample.
void chooseHolding(EntryTable& table, const CompiledFormat& format, std::string_view sample) {
  if (!choosing(table)) return;
  LineReader reader(format);
  ByteBuffer held;  // the keys, one after the other
  std::vector<std::pair<std::size_t, std::size_t>> keys;  // in held
  for (std::size_t at = 0; keys.size() < EntryTable::kSampledKeys;) {
    const void* lf = std::memchr(sample.data() + at, '\n', sample.size() - at);
    if (lf == nullptr) break;
    const std::size_t end = offsetIn(sample, lf);
    const std::string_view line = sample.substr(at, end - at);
    at = end + 1;
    EntryParts entry;
    if (!givesEntry(reader.read(line, line.size(), entry))) continue;
    keys.emplace_back(held.size(), entry.key.size());
    held.append(entry.key.data(), entry.key.size());
  }
  std::vector<std::string_view> views;
  views.reserve(keys.size());
  for (const auto& [at, size] : keys) views.emplace_back(held.data() + at, size);
  table.chooseHolding(views);
}

// Applies the header lines of whole lines to columns: those that begin at a line start with '#'. A
// '#' is rare elsewhere in such logs, so the search costs little.
void followHeaders(const ColumnFormat& format, std::string_view lines, Columns& columns) {
  const char* const begin = lines.data();
  const char* const end = begin + lines.size();
  for (const char* p = begin; p < end;) {
    const void* found = std::memchr(p, '#', static_cast<std::size_t>(end - p));
    if (found == nullptr) return;
    const char* hash = static_cast<const char*>(found);
    const bool lineStart = hash == begin || hash[-1] == '\n' || hash[-1] == '\r' || hash[-1] == '\0';
    const char* stop = line_breaks::findLogBreak(hash, end);
    if (lineStart) format.applyHeader(std::string_view(hash, static_cast<std::size_t>(stop - hash)), columns);
    p = lineStart ? stop : hash + 1;
  }
}

}  // namespace

void Pipeline::setColumns(const Columns& columns) {
  namesColumns_ = true;
  columns_ = columns;
  inline_.startColumns(columns);
}

Pipeline::Pipeline(EntryTable& table, const CompiledFormat& format, unsigned threads, std::size_t chunkBytes,
                   std::uint64_t firstChunk)
    : table_(table), format_(format), threads_(threads), chunkBytes_(chunkBytes),
      pieceBytes_(std::max<std::size_t>(1, chunkBytes / kLogScanReadPieces)), firstChunk_(firstChunk),
      inline_(format) {
  inline_.setSoleWriter(threads <= 1);
  table_.setReadersWithoutLock(threads > 1);
}

Pipeline::~Pipeline() {
  stopWorkers();
  table_.setReadersWithoutLock(true);
}

std::uint64_t Pipeline::run(ByteSource& source, const LogScanProgress& progress) {
  std::uint64_t chunks = 0;
  try {
    chunks = read(source, progress);
    finish(inline_);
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

std::uint64_t Pipeline::runRanges(int fd, const std::string& name, std::uint64_t origin, std::uint64_t size,
                                  std::string_view sample, const LogScanProgress& progress,
                                  const FileMapping* mapped) {
  const std::uint64_t count = (size + chunkBytes_ - 1) / chunkBytes_;
  if (!sample.empty()) chooseHolding(table_, format_, sample.substr(0, kLogScanSampleBytes));
  std::atomic<std::uint64_t> next{0};
  std::uint64_t finished = 0;   // ranges done, under mutex_
  std::uint64_t bytesDone = 0;  // their bytes, under mutex_
  std::uint64_t fileEnd = size;  // where the readers found the file to end, under mutex_
  auto loop = [&] {
    RangeReader reader(fd, name, origin, size, wholeLineBytes(), mapped);
    ChunkWorker worker(format_);
    worker.setSoleWriter(threads_ <= 1);
    // On one thread the ranges come in order and the worker follows the headers across them.
    if (namesColumns_) worker.startColumns(columns_);
    // Whatever the worker holds goes in, once its last range is done.
    struct Finish {
      Pipeline& pipeline;
      ChunkWorker& worker;
      ~Finish() { pipeline.finish(worker); }
    } finish{*this, worker};
    for (std::uint64_t k; (k = next.fetch_add(1)) < count;) {
      const std::uint64_t chunk = firstChunk_ + k;
      const std::uint64_t begin = k * chunkBytes_;
      const std::uint64_t end = std::min<std::uint64_t>(size, begin + chunkBytes_);
      if (!failed_.load()) {
        try {
          std::uint32_t line = 0;
          if (namesColumns_ && threads_ > 1) worker.startColumns(columns_);
          reader.partsStartingIn(begin, end, pieceBytes_, [&](const RangeReader::Lines& lines) {
            const ChunkOutcome outcome = worker.process(lines.bytes, chunk, line, lines.offset, table_, lines.longLine);
            line += static_cast<std::uint32_t>(outcome.lines);
            record(outcome);
          });
        } catch (...) {
          fail();
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished;
      bytesDone += end - begin;
      // A file shortened since it was opened ends where a reader found it to end.
      fileEnd = std::min(fileEnd, reader.size());
      changed_.notify_all();
    }
  };
  // Held from before the workers start, so that the first range to finish is reported on its own,
  // before the end, however fast the workers are.
  std::unique_lock<std::mutex> lock(mutex_);
  for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back(loop);
  try {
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
    if (lock.owns_lock()) lock.unlock();
    stopWorkers();
    throw;
  }
  lock.unlock();
  stopWorkers();
  if (error_) std::rethrow_exception(error_);
  bytes_ = fileEnd;
  return count;
}

ChunkOutcome Pipeline::totals() const { return totals_; }

std::uint64_t Pipeline::read(ByteSource& source, const LogScanProgress& progress) {
  ByteBuffer carry;  // the start of a line that the previous buffer did not end
  std::uint64_t chunk = firstChunk_;
  std::uint64_t readTotal = 0;  // bytes read from source
  std::uint64_t offset = 0;     // where the next chunk starts in the input
  bool end = false;
  bool sampled = false;  // the first lines shown to the table (chooseHolding)
  while (!end && !stopping()) {
    Buffer& buffer = takeFree();
    buffer.longLine = {};
    // The carried start of a line and a chunk's worth of new bytes.
    const std::size_t capacity = carry.size() + chunkBytes_;
    buffer.bytes.reserve(capacity);
    buffer.bytes.resize(capacity);
    if (carry.size() != 0) std::memcpy(buffer.bytes.data(), carry.data(), carry.size());
    std::size_t size = carry.size();  // held in the buffer
    // On one thread the buffer is read in pieces, and the whole lines of each piece are taken while
    // they are still in the core's cache and dropped from the buffer's front, so that the same few
    // hundred KiB of it are filled again and again. Where the chunk ends and what counts as a line
    // longer than a chunk stay as they are when the chunk is read whole: filled counts its bytes.
    const bool inPieces = threads_ <= 1;
    std::size_t filled = carry.size();
    std::size_t dropped = 0;
    while (filled < capacity) {
      const std::size_t want = inPieces ? std::min(capacity - filled, pieceBytes_) : capacity - filled;
      char* const data = buffer.bytes.data();
      const std::size_t n = source.read(data + size, want);
      if (n == 0) {
        end = true;
        break;
      }
      size += n;
      filled += n;
      readTotal += n;
      if (!inPieces || filled >= capacity || failed_.load()) continue;
      const char* cut = line_breaks::lastLogLineStart(data, data + size);
      if (cut == nullptr) continue;
      const std::size_t taken = static_cast<std::size_t>(cut - data);
      if (!sampled) {
        sampled = true;
        chooseHolding(table_, format_, std::string_view(data, std::min(taken, kLogScanSampleBytes)));
      }
      try {
        record(inline_.process(std::string_view(data, taken), chunk++, offset + dropped, table_, {}));
      } catch (...) {
        fail();
      }
      std::memmove(data, cut, size - taken);
      size -= taken;
      dropped += taken;
    }
    buffer.bytes.resize(size);
    if (progress) progress(source.consumed(), source.total());
    const char* const bytes = buffer.bytes.data();
    const char* cut = end ? bytes + size : line_breaks::lastLogLineStart(bytes, bytes + size);
    // Lines were taken from this chunk already: the rest starts a line.
    if (cut == nullptr && dropped != 0) cut = bytes;
    carry.clear();
    if (cut == nullptr) {
      // No line ends within a whole chunk: the rest of this line is read piece by piece and only what
      // its entry needs is kept; the line becomes a chunk of its own, and what follows it is carried.
      const ReadMore readMore = [&](ByteBuffer& more) -> std::size_t {
        const std::size_t used = more.size();
        more.resize(used + chunkBytes_);
        const std::size_t n = source.read(more.data() + used, chunkBytes_);
        more.resize(used + n);
        readTotal += n;
        if (n != 0 && progress) progress(source.consumed(), source.total());
        return n;
      };
      const LongLineRead line = readLongLine(buffer.bytes, 0, readMore, &carry, wholeLineBytes());
      buffer.longLine = line.entry;
      end = line.inputEnded;
      buffer.size = 0;
    } else {
      buffer.size = static_cast<std::size_t>(cut - bytes);
      carry.append(cut, size - buffer.size);
    }
    buffer.chunk = chunk++;
    buffer.offset = offset + dropped;
    if (namesColumns_ && threads_ > 1) {
      buffer.columns = columns_;
      followHeaders(format_.columns, std::string_view(bytes, buffer.size), columns_);
      if (buffer.longLine.present && ColumnFormat::isHeader(buffer.longLine.line))
        format_.columns.applyHeader(buffer.longLine.line, columns_);
    }
    offset = readTotal - carry.size();
    if (!sampled) {
      sampled = true;
      chooseHolding(table_, format_, std::string_view(bytes, std::min(buffer.size, kLogScanSampleBytes)));
    }
    dispatch(buffer, !end);
  }
  bytes_ = readTotal;
  return chunk - firstChunk_;
}

bool Pipeline::stopping() const { return failed_.load(); }

// A format's line is read whole, up to the longest one it may be; the default rule needs only the entry.
std::size_t Pipeline::wholeLineBytes() const noexcept {
  return format_.kind == CompiledFormat::Kind::kCombined ? 0 : kLogScanLongestFormattedLine;
}

Pipeline::Buffer& Pipeline::takeFree() {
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

void Pipeline::giveBack(Buffer& buffer) {
  // A buffer that grew for a long line gives that memory back at once.
  if (buffer.bytes.capacity() > 2 * chunkBytes_) buffer.bytes.release();
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(&buffer);
  changed_.notify_all();
}

// One buffer per worker and two for the reader keep the workers busy while the reader fills the next.
std::size_t Pipeline::bufferLimit() const noexcept { return threads_ <= 1 ? 1 : std::size_t{threads_} + 2; }

void Pipeline::dispatch(Buffer& buffer, bool moreToCome) {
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

void Pipeline::workerLoop() {
  ChunkWorker worker(format_);
  for (;;) {
    Buffer* buffer;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !ready_.empty() || quit_; });
      if (ready_.empty()) break;
      buffer = ready_.front();
      ready_.pop_front();
    }
    work(worker, *buffer);
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
    changed_.notify_all();
  }
  finish(worker);
}

// Inserts what the worker holds yet, unless the input failed.
void Pipeline::finish(ChunkWorker& worker) noexcept {
  if (failed_.load()) return;
  try {
    worker.finish(table_);
  } catch (...) {
    fail();
  }
}

// Processes one buffer and returns it to the free list. A failure stops the input.
void Pipeline::work(ChunkWorker& worker, Buffer& buffer) {
  if (!failed_.load()) {
    try {
      const std::string_view bytes(buffer.bytes.data(), buffer.size);
      if (namesColumns_ && threads_ > 1) worker.startColumns(buffer.columns);
      record(worker.process(bytes, buffer.chunk, buffer.offset, table_, buffer.longLine));
    } catch (...) {
      fail();
    }
  }
  giveBack(buffer);
}

void Pipeline::record(const ChunkOutcome& outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  totals_.lines += outcome.lines;
  totals_.unshaped += outcome.unshaped;
  totals_.nulBytes += outcome.nulBytes;
  totals_.firstNul = std::min(totals_.firstNul, outcome.firstNul);
  totals_.otherEvents += outcome.otherEvents;
  totals_.columnsChanged = totals_.columnsChanged || outcome.columnsChanged;
}

// Called in a catch block: keeps the first failure and stops the input.
void Pipeline::fail() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!error_) error_ = std::current_exception();
  failed_.store(true);
}

void Pipeline::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return ready_.empty() && busy_ == 0; });
}

void Pipeline::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    changed_.notify_all();
  }
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  // No worker reads the table now.
  table_.releaseOutgrown();
}

}  // namespace kelvane::logscan_detail
