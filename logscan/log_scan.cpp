// The scan's API: each input to its reader and through the pipeline, a failed input undone, and the
// results asked of the table.
#include "logscan/log_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "common/file_mapping.h"
#include "common/tunables.h"
#include "logscan/entry_order.h"
#include "logscan/entry_table.h"
#include "logscan/format_guess.h"
#include "logscan/line_entry.h"
#include "logscan/log_input.h"
#include "logscan/open_policy.h"
#include "logscan/pipeline.h"
#include "logscan/results.h"

namespace kelvane {

using logscan_detail::ByteSource;
using logscan_detail::EntryTable;
using logscan_detail::Pipeline;

namespace {
// Raised where a mapped input read zeros in place of lost pages.
struct LostPages {};
// Raised where the workers read a file's ranges by the columns of its first header and a later
// header named others: the input is undone and read again on one thread, which follows them.
struct ColumnsChanged {};

}  // namespace

std::string TextAfterLastQuote(std::string_view text) {
  return std::string(logscan_detail::afterLastQuote(text));
}

struct LogScan::State {
  LogFormat format;
  unsigned threads;
  std::size_t chunkBytes;
  LogScanProgress progress;
  EntryTable table;
  std::uint64_t nextChunk = 0;  // the number the next chunk of any input gets
  std::uint64_t lines = 0;

  LogInputCounts add(ByteSource& source, const std::string& name);
  LogInputCounts addRanges(int fd, const std::string& name, std::uint64_t origin, std::uint64_t size,
                           std::unique_ptr<FileMapping> mapping);
  // Reads fd from its offset; regularRest is the rest of a regular file, else 0.
  LogInputCounts addDescriptor(int fd, const std::string& name, std::uint64_t regularRest);

  // Runs one input through a pipeline of threads workers; a failure undoes all that the input inserted.
  template <class Run>
  LogInputCounts addInput(const std::string& name, const logscan_detail::InputPlan& plan, unsigned workers, Run&& run);
};

template <class Run>
LogInputCounts LogScan::State::addInput(const std::string& name, const logscan_detail::InputPlan& plan, unsigned workers, Run&& run) {
  const std::uint64_t first = nextChunk;
  const auto& compiled = plan.format.compiled();
  Pipeline pipeline(table, compiled, workers, chunkBytes, first);
  if (compiled.kind == logscan_detail::CompiledFormat::Kind::kColumns) pipeline.setColumns(plan.columns);
  try {
    nextChunk += run(pipeline);
  } catch (...) {
    // Undo what this input inserted: every entry of it stands at or after its first chunk.
    table.dropFrom(logscan_detail::linePosition(first, 0));
    nextChunk = first;
    throw;
  }
  const logscan_detail::ChunkOutcome totals = pipeline.totals();
  lines += totals.lines;
  LogInputCounts counts;
  counts.name = name;
  counts.lines = totals.lines;
  counts.unshapedLines = totals.unshaped;
  counts.bytes = pipeline.bytes();
  counts.nulBytes = totals.nulBytes;
  counts.firstNul = totals.firstNul;
  if (format.isAuto()) counts.toldFormat = plan.format.name();
  counts.otherEvents = totals.otherEvents;
  counts.countsEvents = compiled.countsEvents;
  counts.looksLike = plan.signs.looksLike;
  counts.firstFieldNoAddress = plan.signs.firstFieldNoAddress;
  counts.numericBrowser = plan.signs.numericBrowser;
  return counts;
}

LogInputCounts LogScan::State::add(ByteSource& source, const std::string& name) {
  logscan_detail::SampledSource sampled(source);
  const logscan_detail::InputPlan plan = logscan_detail::planInput(format, sampled.sample(), name);
  return addInput(name, plan, threads, [&](Pipeline& p) { return p.run(sampled, progress); });
}

LogInputCounts LogScan::State::addDescriptor(int fd, const std::string& name, std::uint64_t regularRest) {
  const off_t origin = regularRest != 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
  // A large plain file is read by the workers in ranges, mapped where the system maps it (then on one
  // thread too: no copy out of the page cache); anything else (a pipe, gzip, a small file, one thread
  // without a mapping) through one reader.
  if (origin >= 0 && regularRest >= 2 * std::uint64_t{chunkBytes} &&
      !logscan_detail::startsCompressed(fd, static_cast<std::uint64_t>(origin))) {
    auto mapping = FileMapping::map(fd, static_cast<std::uint64_t>(origin), regularRest);
    if (mapping != nullptr || threads > 1) {
      LogInputCounts counts = addRanges(fd, name, static_cast<std::uint64_t>(origin), regularRest, std::move(mapping));
      // Leave the descriptor where a plain read would have left it.
      ::lseek(fd, origin + static_cast<off_t>(regularRest), SEEK_SET);
      return counts;
    }
  }
  auto source = logscan_detail::openDescriptorSource(fd, name, regularRest);
  return add(*source, name);
}

LogInputCounts LogScan::State::addRanges(int fd, const std::string& name, std::uint64_t origin,
                                         std::uint64_t size, std::unique_ptr<FileMapping> mapping) {
  // A file read again reports no progress until it passes what was reported before.
  std::uint64_t reported = 0;
  LogScanProgress onward;
  if (progress)
    onward = [&](std::uint64_t read, std::uint64_t total) {
      if (read < reported) return;
      reported = read;
      progress(read, total);
    };
  // The first bytes, read once: for the input's plan, and for the table's choice of how it holds entries.
  std::string sample(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, std::max(kLogFormatSampleBytes, kLogScanSampleBytes))),
      '\0');
  const ssize_t got = ::pread(fd, sample.data(), sample.size(), static_cast<off_t>(origin));
  sample.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const logscan_detail::InputPlan plan =
      logscan_detail::planInput(format, std::string_view(sample).substr(0, kLogFormatSampleBytes), name);
  const auto ranges = [&](const FileMapping* mapped, unsigned workers) {
    return addInput(name, plan, workers, [&](Pipeline& p) {
      const std::uint64_t chunks = p.runRanges(fd, name, origin, size, sample, onward, mapped);
      // Zeros stood where the file lost pages: the input is undone and read again.
      if (mapped != nullptr && mapped->lost()) throw LostPages{};
      if (workers > 1 && p.totals().columnsChanged) throw ColumnsChanged{};
      if (onward) onward(size, size);
      return chunks;
    });
  };
  // A log whose header names other columns part way is read again on one thread, in order.
  const auto readable = [&](const FileMapping* mapped) {
    try {
      return ranges(mapped, threads);
    } catch (const ColumnsChanged&) {
      return ranges(mapped, 1);
    }
  };
  if (mapping != nullptr) {
    try {
      return readable(mapping.get());
    } catch (...) {
      // The file was shortened while mapped (or a page of it could not be read). Read, it ends where
      // it now ends, as a file shortened while read ends, and a read that fails says why.
      if (!mapping->lost()) throw;
    }
    mapping.reset();
  }
  return readable(nullptr);
}

LogScan::LogScan(unsigned threads) : LogScan(threads, 0) {}

LogScan::LogScan(unsigned threads, std::size_t chunkBytes) : state_(std::make_unique<State>()) {
  if (threads == 0) threads = std::min(logscan_detail::usableCores(), kLogScanMaxDefaultThreads);
  state_->threads = threads;
  state_->chunkBytes = chunkBytes == 0 ? kLogScanChunkBytes : chunkBytes;
}

LogScan::~LogScan() = default;
LogScan::LogScan(LogScan&&) noexcept = default;
LogScan& LogScan::operator=(LogScan&&) noexcept = default;

void LogScan::setProgress(LogScanProgress onProgress) { state_->progress = std::move(onProgress); }

void LogScan::setFormat(const LogFormat& format) { state_->format = format; }

LogInputCounts LogScan::addFile(const std::string& path, Writers writers) {
  const logscan_detail::OpenLogFile file(path, writers);
  // A regular file is read to the size it had when opened; one that reports size 0 is read to its
  // end, since files under /proc have content but no size (an empty file simply ends at once).
  return state_->addDescriptor(file.fd(), path, logscan_detail::regularFileRest(file.fd()));
}

LogInputCounts LogScan::addDescriptor(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw LogLoadError(name, std::strerror(errno));
  const std::uint64_t rest = logscan_detail::regularFileRest(fd);
  // At its end already; a regular file of size 0 (as under /proc) is read to its end instead.
  if (S_ISREG(st.st_mode) && rest == 0 && st.st_size != 0) {
    LogInputCounts none;
    none.name = name;
    return none;
  }
  return state_->addDescriptor(fd, name, rest);
}

LogInputCounts LogScan::addText(std::string_view text) {
  auto source = logscan_detail::openTextSource(text);
  return state_->add(*source, "text");
}

std::uint64_t LogScan::lineCount() const noexcept { return state_->lines; }

std::size_t LogScan::entryCount() const noexcept { return state_->table.size(); }

std::vector<std::string> LogScan::resultLines(std::string_view limitText) const {
  return resultLines([limitText] { return std::string(limitText); });
}

std::vector<std::string> LogScan::resultLines(const std::function<std::string()>& limitText) const {
  return logscan_detail::resultLines(state_->table, state_->threads, limitText);
}

std::vector<std::string> LogScan::resultText(std::string_view limitText) const {
  return logscan_detail::resultText(state_->table, state_->threads, [limitText] { return std::string(limitText); });
}

std::vector<std::vector<std::string>> LogScan::keysOf(const std::vector<std::string>& addresses) const {
  return logscan_detail::keysOf(state_->table, addresses);
}

std::vector<std::string_view> LogScan::distinctEntries() const {
  const TextViews views = logscan_detail::entriesInOrder(state_->table, state_->nextChunk, state_->threads);
  std::vector<std::string_view> entries(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) entries[i] = views[i];
  return entries;
}

TextPairs LogScan::distinctEntryParts() const {
  return logscan_detail::entryPartsInOrder(state_->table, state_->nextChunk, state_->threads);
}

unsigned LogScan::threads() const noexcept { return state_->threads; }

void LogScan::addEntries(const std::vector<std::string_view>& entries) {
  TextPairs parts(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view address = logscan_detail::entryAddress(entries[i]);
    parts.set(i, address, entries[i].substr(std::min(entries[i].size(), address.size() + 1)));
  }
  addEntryParts(parts);
}

void LogScan::addEntryParts(const TextPairs& given) {
  if (given.empty()) return;
  // Positions as if the entries were the lines of chunks of 2^32 lines each, after every chunk so far.
  constexpr std::uint64_t kPerChunk = std::uint64_t{1} << 32;
  const std::uint64_t firstChunk = state_->nextChunk;
  // An address with an "=" is rare: its key is put together apart, where it stays until the inserts
  // have copied it.
  std::deque<std::string> keysMade;
  const auto entryAt = [&given](std::size_t i) { return logscan_detail::EntryParts{given.first(i), given.second(i)}; };
  std::vector<logscan_detail::EntryParts> made;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given.first(i).find('=') == std::string_view::npos) continue;
    if (made.empty()) {
      made.resize(given.size());
      for (std::size_t j = 0; j < given.size(); ++j) made[j] = entryAt(j);
    }
    const std::string_view address = given.first(i);
    const std::size_t equals = address.find('=');
    keysMade.push_back(std::string(address.substr(equals + 1)).append(1, '=').append(given.second(i)));
    made[i] = {address.substr(0, equals), keysMade.back()};
  }
  const auto entry = [&](std::size_t i) { return made.empty() ? entryAt(i) : made[i]; };
  const std::size_t count = given.size();
  // The table keeps the least position of each class whatever the order of inserts, so the entries
  // are hashed in ranges and the shards filled side by side, as the workers of a scan do.
  {
    std::vector<std::string_view> keys;
    for (std::size_t i = 0; i < std::min(count, EntryTable::kSampledKeys); ++i) keys.push_back(entry(i).key);
    state_->table.chooseHolding(keys);
  }
  EntryTable& table = state_->table;
  const unsigned workers =
      count < kLogScanParallelCountEntries ? 1 : std::min(state_->threads, EntryTable::kShards);
  using Keyed = std::vector<std::vector<logscan_detail::KeyedEntry>>;
  using Texts = std::vector<std::vector<logscan_detail::PendingEntry>>;
  std::vector<Keyed> keyed(table.keyed() ? workers : 0, Keyed(EntryTable::kShards));
  std::vector<Texts> texts(table.keyed() ? 0 : workers, Texts(EntryTable::kShards));
  auto hashRange = [&](unsigned worker) {
    const std::size_t from = count * worker / workers, to = count * (worker + 1) / workers;
    // Most keys repeat: a keyed table's are found in the worker's own map, without the dictionary's lock.
    logscan_detail::KeyCache cache(&table.keys());
    for (std::size_t i = from; i < to; ++i) {
      const logscan_detail::EntryParts e = entry(i);
      const auto position =
          logscan_detail::linePosition(firstChunk + i / kPerChunk, static_cast<std::uint32_t>(i % kPerChunk));
      const std::uint64_t addressHash = logscan_detail::foldedHash(e.address);
      const unsigned shard = EntryTable::shardOfHash(addressHash);
      if (table.keyed()) {
        const logscan_detail::KeyCache::Hit hit = cache.find(e.address, e.key, logscan_detail::KeyCache::spellingHash(e.key));
        keyed[worker][shard].push_back(logscan_detail::KeyedEntry{e.address.data(), static_cast<std::uint32_t>(e.address.size()),
                                                                  hit.ref, position,
                                                                  logscan_detail::entryHash(addressHash, hit.hash)});
        continue;
      }
      texts[worker][shard].push_back(logscan_detail::PendingEntry{
          e.address, e.key, position, logscan_detail::entryHash(addressHash, logscan_detail::foldedHash(e.key))});
    }
  };
  std::atomic<unsigned> nextShard{0};
  // A shard's entries from every worker in one insert, so that its slots grow once to their size.
  const auto insertAll = [&table](unsigned s, auto& perWorker) {
    if (perWorker.empty()) return;
    auto& all = perWorker[0][s];
    for (std::size_t w = 1; w < perWorker.size(); ++w) all.insert(all.end(), perWorker[w][s].begin(), perWorker[w][s].end());
    if (!all.empty()) table.insert(s, all.data(), all.size());
  };
  auto insertShards = [&] {
    for (unsigned s; (s = nextShard.fetch_add(1)) < EntryTable::kShards;) {
      insertAll(s, keyed);
      insertAll(s, texts);
    }
  };
  auto inParallel = [workers](const std::function<void(unsigned)>& work) {
    std::vector<std::thread> helpers;
    for (unsigned w = 1; w < workers; ++w) helpers.emplace_back(work, w);
    work(0);
    for (std::thread& t : helpers) t.join();
  };
  inParallel(hashRange);
  inParallel([&](unsigned) { insertShards(); });
  state_->nextChunk += (count + kPerChunk - 1) / kPerChunk;
}

}  // namespace kelvane
