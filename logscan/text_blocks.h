// Texts packed one after another into blocks, for the tables that hold the scan's texts.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace kelvane::logscan_detail {

class EntryArena;

// Blocks of 64 KiB (a longer text gets a block of its own): few allocations, at most one part-filled
// block. Cut from the arena where one is given and it can, else from the heap. Nothing is given back
// before the blocks end.
struct TextBlocks {
  explicit TextBlocks(EntryArena* a = nullptr) : arena(a) {}

  // bytes of room, taken.
  char* take(std::size_t bytes);

  EntryArena* arena;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* free = nullptr;
  std::size_t freeBytes = 0;
};

}  // namespace kelvane::logscan_detail
