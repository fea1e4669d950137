// Views of texts in one array that is filled in place: made without writing every element first, so
// that threads which each place a share of the views also share the first touch of its pages.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace kelvane {

class TextViews {
 public:
  TextViews() = default;
  // size views, each to be set once before it is read.
  explicit TextViews(std::size_t size) : views_(std::make_unique_for_overwrite<View[]>(size)), size_(size) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view operator[](std::size_t i) const noexcept { return {views_[i].text, views_[i].size}; }
  void set(std::size_t i, std::string_view text) noexcept { views_[i] = View{text.data(), text.size()}; }

 private:
  struct View {
    const char* text;
    std::size_t size;
  };
  std::unique_ptr<View[]> views_;
  std::size_t size_ = 0;
};

// Pairs of texts (an entry's address and its browser) in one array filled in place, as TextViews.
class TextPairs {
 public:
  TextPairs() = default;
  explicit TextPairs(std::size_t size) : pairs_(std::make_unique_for_overwrite<Pair[]>(size)), size_(size) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view first(std::size_t i) const noexcept { return {pairs_[i].first, pairs_[i].firstSize}; }
  std::string_view second(std::size_t i) const noexcept { return {pairs_[i].second, pairs_[i].secondSize}; }
  void set(std::size_t i, std::string_view first, std::string_view second) noexcept {
    pairs_[i] = Pair{first.data(), second.data(), first.size(), second.size()};
  }

 private:
  struct Pair {
    const char* first;
    const char* second;
    std::size_t firstSize;
    std::size_t secondSize;
  };
  std::unique_ptr<Pair[]> pairs_;
  std::size_t size_ = 0;
};

}  // namespace kelvane
