// A read-only mapping of part of a file, so that a reader takes the file's bytes where the page cache
// holds them instead of copying them out with read(2). A mapped file can be shortened by another process
// while it is read (a log truncated in place by its rotation), and a page past the new end then raises
// SIGBUS; the mapping guards against that: such a page reads as zeros and the mapping says it lost it,
// so that the reader can read the file again by other means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

  // Maps the pages of bytes [from, to) (relative to data()) at once: one system call, not a fault
  // every few pages. Thread-safe, as is release.
  void populate(std::uint64_t from, std::uint64_t to) const noexcept;
  // Takes the pages of [from, to) out of this process's page tables, and those that mapping them may
  // have mapped around them, so that a mapping as large as the file does not count as the process's
  // memory once read. They stay in the page cache: bytes read there again are only mapped again.
  void release(std::uint64_t from, std::uint64_t to) const noexcept;

  // Whether some page was missing when read: the file was shortened while mapped (or its storage
  // failed), and what was read there were zeros.
  bool lost() const noexcept;

 private:
  FileMapping(void* base, std::size_t length, const char* data, std::uint64_t size, unsigned guard) noexcept
      : base_(base), length_(length), data_(data), size_(size), guard_(guard) {}

  void* base_;
  std::size_t length_;
  const char* data_;
  std::uint64_t size_;
  unsigned guard_;  // this mapping's place among those the SIGBUS handler knows
};

}  // namespace kelvane
