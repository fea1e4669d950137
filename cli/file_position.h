// How far some reader in this process has got in a file: the offset of the descriptor that has it
// open, for a progress bar over a reader that reports none.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::cli {

class FilePosition {
 public:
  // Remembers path's size; find() must be called once the reader has opened it.
  explicit FilePosition(const std::string& path);

  // Looks for the descriptor of this process that has the file open. Returns whether one was found.
  bool find();

  std::uint64_t size() const noexcept { return size_; }
  // The descriptor's offset; 0 when none was found or it cannot be read.
  std::uint64_t offset() const;

 private:
  std::uint64_t size_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  int fd_ = -1;
};

}  // namespace kelvane::cli
