// The byte buffer: growth by realloc.
#include "logscan/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kelvane::logscan_detail {

// Ownership of the malloc block passes to the new buffer; the source is left null and empty, so
// its destructor frees nothing and it can be filled again.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  void* grown = std::realloc(data_, capacity);
  // A failed realloc leaves the old block allocated, and data_ still points to it, so the buffer
  // keeps its contents when this throws.
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

// Doubling keeps repeated small growth cheap: capacity 100 asked for 101 becomes 200, asked for
// 500 becomes 500; from capacity 0 the size decides.
void ByteBuffer::grow(std::size_t size) { reserve(std::max(size, capacity_ * 2)); }

void ByteBuffer::append(const char* bytes, std::size_t count) {
  // An empty buffer may have null data_, which memcpy must not be given even for zero bytes.
  if (count == 0) return;
  const std::size_t at = size_;
  // This may move the block, so bytes must not point into this buffer.
  resize(size_ + count);
  std::memcpy(data_ + at, bytes, count);
}

void ByteBuffer::release() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace kelvane::logscan_detail
