// Output made in blocks on several threads and written in the order of the blocks: the rows of the
// partials and of the report.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/tunables.h"

namespace kelvane::cli {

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
  void append(std::string_view bytes) {
    char* at = room(bytes.size());
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    grow(at + bytes.size());
  }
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

}  // namespace kelvane::cli
