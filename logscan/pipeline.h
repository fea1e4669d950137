// The pipeline: one input through the worker threads, chunk by chunk, with the chunks in flight, the
// counts of what they held, the first failure and the progress reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file_mapping.h"
#include "logscan/byte_buffer.h"
#include "logscan/chunk_worker.h"
#include "logscan/entry_table.h"
#include "logscan/line_entry.h"
#include "logscan/log_input.h"
#include "logscan/progress.h"

namespace kelvane::logscan_detail {

// The cores this process may run on (a CPU set or taskset may allow fewer than the machine has).
unsigned usableCores();

// Runs one input through the workers, in one of two ways: run() reads on the calling thread and hands
// line-aligned chunks to the workers, which start with the second chunk, so that a small input costs no
// thread; runRanges() lets the workers read a regular file's byte ranges themselves. Chunks are numbered
// from firstChunk on in input order, which orders the positions of their lines.
class Pipeline {
 public:
  Pipeline(EntryTable& table, const CompiledFormat& format, unsigned threads, std::size_t chunkBytes,
           std::uint64_t firstChunk);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;

  // A log that names its columns in header lines: the columns in effect where the input starts
  // (ColumnFormat::leading of its first bytes). Where the workers read a file's ranges each range
  // starts with them, and totals().columnsChanged says that a header named others, which the caller
  // then reads on one thread; where the calling thread reads, it follows the headers itself and hands
  // each chunk the columns in effect at its start.
  void setColumns(const Columns& columns);
  Pipeline& operator=(const Pipeline&) = delete;

  // Reads source to its end, then waits for every chunk to be inserted. Returns the number
  // of chunks numbered (the next input's first number is firstChunk + that). Raises what the source or
  // a worker raised.
  std::uint64_t run(ByteSource& source, const LogScanProgress& progress);

  // Reads size bytes of a regular, uncompressed file from origin in ranges that the workers read
  // themselves (pread), so that copying the file out of the page cache is spread over the cores too.
  // The calling thread only reports progress. Returns the number of chunks numbered; raises what a
  // read or a worker raised.
  // Given mapped, a mapping of those bytes, the workers take them where they stand (see RangeReader).
  // sample is the file's first bytes from origin on (at most kLogScanSampleBytes are looked at), read
  // once by the caller for the input's plan as well.
  std::uint64_t runRanges(int fd, const std::string& name, std::uint64_t origin, std::uint64_t size,
                          std::string_view sample, const LogScanProgress& progress,
                          const FileMapping* mapped = nullptr);

  // What the input held, once run or runRanges has returned: the chunks' counts added up, the first
  // NUL's offset, and the bytes of text read.
  ChunkOutcome totals() const;
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  struct Buffer {
    ByteBuffer bytes;
    std::size_t size = 0;  // of the whole lines at the start of bytes
    std::uint64_t chunk = 0;
    std::uint64_t offset = 0;  // of the chunk in its input
    LongLineEntry longLine;    // held in bytes
    Columns columns;           // in effect at the chunk's start, for a log that names its columns
  };

  std::uint64_t read(ByteSource& source, const LogScanProgress& progress);
  bool stopping() const;
  std::size_t wholeLineBytes() const noexcept;
  Buffer& takeFree();
  void giveBack(Buffer& buffer);
  std::size_t bufferLimit() const noexcept;
  void dispatch(Buffer& buffer, bool moreToCome);
  void workerLoop();
  void work(ChunkWorker& worker, Buffer& buffer);
  void record(const ChunkOutcome& outcome);
  void finish(ChunkWorker& worker) noexcept;
  void fail();
  void waitIdle();
  void stopWorkers();

  EntryTable& table_;
  const CompiledFormat& format_;
  const unsigned threads_;
  const std::size_t chunkBytes_;
  const std::size_t pieceBytes_;  // what is read at a time where a chunk is read in pieces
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
  ChunkOutcome totals_;  // of the chunks done
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
  std::uint64_t bytes_ = 0;
  bool namesColumns_ = false;
  Columns columns_;
};

}  // namespace kelvane::logscan_detail
