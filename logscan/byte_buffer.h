// The byte buffer every logscan reader and worker fills: room that grows without being cleared.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace kelvane::logscan_detail {

// Bytes read from an input. Unlike a vector it leaves new room uninitialised (pages not yet read into
// cost no memory) and grows by realloc, which moves a large block without copying it.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(data_); }

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Room for exactly capacity bytes, if there is less.
  void reserve(std::size_t capacity);
  // Grows the room geometrically when needed; new bytes are uninitialised. Inline: the chunk worker
  // grows its buffer of entries once per line.
  void resize(std::size_t size) {
    if (size > capacity_) grow(size);
    size_ = size;
  }
  void append(const char* bytes, std::size_t count);
  void clear() noexcept { size_ = 0; }
  // Gives the memory back.
  void release() noexcept;

 private:
  void grow(std::size_t size);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kelvane::logscan_detail
