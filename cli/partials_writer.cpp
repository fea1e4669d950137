// Writing partial results: the header lines, then the rows, many of them made side by side and
// written in their order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/partials.h"
#include "cli/partials_codec.h"
#include "common/tunables.h"

namespace kelvane::cli {

using partial_codec::pairRowBound;
using partial_codec::putPairRow;

namespace {

// Rows of a block, their storage kept from block to block, so that its pages are touched once. Each
// on a cache line of its own: the threads that fill blocks side by side update their sizes row by row.
class alignas(64) RowBlock {
 public:
  // Room for bytes more.
  char* room(std::size_t bytes) {
    if (size_ + bytes > capacity_) {
      const std::size_t capacity = std::max({size_ + bytes, 2 * capacity_, kPartialBlockFirstBytes});
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    return data_.get() + size_;
  }
  void grow(const char* end) noexcept { size_ = static_cast<std::size_t>(end - data_.get()); }
  void clear() noexcept { size_ = 0; }
  std::string_view text() const noexcept { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Blocks [0, count) made by make(block, rows) and written by write(rows) in order. With several
// threads (the calling one among them), they make blocks side by side, and whichever thread finds that
// the block it made is the next to write writes it and those made after it, so that no thread waits
// for another to wake. At most two blocks per thread are held at once. Raises what make or write
// raised.
template <class Make, class Write>
void makeInOrder(std::size_t count, unsigned threads, const Make& make, const Write& write) {
  // More threads than blocks would idle; more than a scan's default would hold many blocks for little.
  threads = static_cast<unsigned>(std::min<std::size_t>({threads, count, kLogScanMaxDefaultThreads}));
  if (threads <= 1) {
    RowBlock rows;
    for (std::size_t b = 0; b < count; ++b) {
      rows.clear();
      make(b, rows);
      write(rows);
    }
    return;
  }
  constexpr std::size_t kNone = ~std::size_t{0};
  const std::size_t ring = 2 * std::size_t{threads};
  std::vector<RowBlock> blocks(ring);
  std::vector<std::size_t> held(ring, kNone);  // the block each holds once made
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t written = 0;
  bool writing = false;
  bool stop = false;
  std::exception_ptr error;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    try {
      for (std::size_t b; (b = next.fetch_add(1)) < count;) {
        {
          // Block b goes where block b - ring stood, once that is written.
          std::unique_lock<std::mutex> lock(mutex);
          freed.wait(lock, [&] { return stop || b < written + ring; });
          if (stop) return;
        }
        RowBlock& rows = blocks[b % ring];
        rows.clear();
        make(b, rows);
        std::unique_lock<std::mutex> lock(mutex);
        held[b % ring] = b;
        if (writing) continue;
        writing = true;
        while (!stop && held[written % ring] == written) {
          const RowBlock& out = blocks[written % ring];
          lock.unlock();
          write(out);
          lock.lock();
          ++written;
          freed.notify_all();
        }
        writing = false;
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::current_exception();
      stop = true;
      freed.notify_all();
    }
  };
  {
    // However the work ends, the helpers are joined before what they use goes.
    struct Helpers {
      std::vector<std::thread> threads;
      ~Helpers() {
        for (std::thread& t : threads) t.join();
      }
    } helpers;
    helpers.threads.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) helpers.threads.emplace_back(work);
    work();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace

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
