// A read-only mapping of part of a file, so that a reader takes the file's bytes where the page cache
// holds them instead of copying them out with read(2). A mapped file can be shortened by another process
// while it is read (a log truncated in place by its rotation), and a page past the new end then raises
// SIGBUS; the mapping guards against that: such a page reads as zeros and the mapping says it lost it,
// so that the reader can read the file again by other means.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace kelvane {

class FileMapping {
 public:
  // Maps size bytes of fd from offset (any offset, any size from 1); no page is mapped yet. Returns
  // nullptr where the system will not map the file (a file system without mmap, no address space, too
  // many mappings guarded at once); the caller reads the file instead.
  static std::unique_ptr<FileMapping> map(int fd, std::uint64_t offset, std::uint64_t size);

  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // The byte at offset of the file; size() bytes from there on.
  const char* data() const noexcept { return data_; }
  std::uint64_t size() const noexcept { return size_; }

  // Readers of bytes [from, to) (relative to data()) hold them while they read: hold before, release
  // after. Once no reader holds a block of the mapping, release takes its pages out of this process's
  // page tables, so that a mapping as large as the file never counts as the process's memory; they
  // stay in the page cache, and a block read again is only mapped again. A block is the 2 MiB of one
  // page table: mapping a page maps pages around it too (the kernel's fault-around, the whole of a
  // large page-cache folio), but never past its page table. Thread-safe, as is populate.
  void hold(std::uint64_t from, std::uint64_t to) const noexcept;
  void release(std::uint64_t from, std::uint64_t to) const noexcept;

  // Maps the pages of bytes [from, to) at once: one system call, not a fault every few pages.
  void populate(std::uint64_t from, std::uint64_t to) const noexcept;

  // Whether some page was missing when read: the file was shortened while mapped (or its storage
  // failed), and what was read there were zeros.
  bool lost() const noexcept;

 private:
  FileMapping(void* base, std::size_t length, const char* data, std::uint64_t size, unsigned guard);
  // The blocks that bytes [from, to) stand in, as indices into holders_.
  std::pair<std::size_t, std::size_t> blocks(std::uint64_t from, std::uint64_t to) const noexcept;

  void* base_;
  std::size_t length_;
  const char* data_;
  std::uint64_t size_;
  unsigned guard_;  // this mapping's place among those the SIGBUS handler knows
  std::unique_ptr<std::atomic<std::uint32_t>[]> holders_;  // readers of each block
};

}  // namespace kelvane
