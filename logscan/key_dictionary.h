// The distinct spellings of the entries' keys (the part after the address), each with the id of its
// class under the collation: a log holds far fewer browsers than entries, so the table holds a key
// as a number, and its slots need no text of the key to be compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "logscan/folded_hash.h"
#include "logscan/same_bytes.h"
#include "logscan/entry_memory.h"

namespace kelvane::logscan_detail {

struct KeyRef {
  std::uint32_t spelling;  // the exact bytes
  std::uint32_t klass;     // the spellings equal under the collation share it
};

// Split into shards by the key's hash, each behind its own lock, so that workers that meet new keys
// at once (a log whose every line has another browser) seldom wait for each other. A spelling is
// stored with the address of the entry that brought it ("address=key"), so that the entry of a key
// met once (the common case in such a log) is put together without a copy.
class KeyDictionary {
 public:
  struct Spelling {
    const char* entry;    // "address=key" of the entry that brought the spelling
    std::uint32_t prefix;  // the address's size + 1
    std::uint32_t size;    // the key's
    std::uint32_t klass;
    std::uint64_t hash;  // foldedHash(key), the same for a whole class

    std::string_view text() const noexcept { return {entry + prefix, size}; }
    std::string_view address() const noexcept { return {entry, prefix - 1}; }
  };

  KeyDictionary();
  ~KeyDictionary();
  KeyDictionary(const KeyDictionary&) = delete;
  KeyDictionary& operator=(const KeyDictionary&) = delete;

  // The spelling of key, added when new (with address); hash is foldedHash(key). Thread-safe.
  KeyRef intern(std::string_view address, std::string_view key, std::uint64_t hash);

  // A spelling that intern has given (on any thread that has since synchronised with this one). Its
  // text stays where it is until the dictionary ends.
  const Spelling& at(std::uint32_t id) const noexcept {
    return shards_[id & kShardMask].blocks[id >> (kShardBits + kBlockBits)][(id >> kShardBits) & kBlockMask];
  }
  std::string_view text(std::uint32_t id) const noexcept { return at(id).text(); }

  std::size_t size() const noexcept;

 private:
  static constexpr unsigned kShardBits = 6;
  static constexpr std::uint32_t kShardMask = (1u << kShardBits) - 1;
  static constexpr unsigned kBlockBits = 10;
  static constexpr std::uint32_t kBlockMask = (1u << kBlockBits) - 1;
  static constexpr std::size_t kBlocks = std::size_t{1} << (32 - kShardBits - kBlockBits);
  static constexpr std::size_t kBlockTablesBytes = (std::size_t{1} << kShardBits) * kBlocks * sizeof(void*);

  struct Shard {
    std::mutex lock;
    Spelling** blocks = nullptr;  // kBlocks, fixed, so that readers never see it move
    std::uint32_t count = 0;
    std::uint32_t classes = 0;
    std::vector<std::uint64_t> slots;  // high half of the hash beside the index + 1; 0 where free
    TextBlocks texts;

    const char* store(std::string_view address, std::string_view key);
    const Spelling& spelling(std::uint32_t index) const noexcept {
      return blocks[index >> kBlockBits][index & kBlockMask];
    }
    void rehash(std::size_t slotCount);
  };

  std::unique_ptr<Shard[]> shards_;
};

// A worker's own map from a key's spelling to its ids and its folded hash, in front of the shared
// dictionary, so that the common case takes no lock and folds nothing: a few thousand spellings, in the
// core's cache. A key of 49 to 256 bytes (a browser) is found by a hash of its length and of its first
// 16 and last 32 bytes, which tells the browsers of a log apart at a third of the cost of hashing all
// of them, and then compared whole; a shorter key by the hash of all its bytes, a longer one by its
// folded hash. Of the keys alike in those bytes (that differ only in the middle) the first met is held
// by that hash, the others by their folded hash, looked for once the first has been compared with and
// differed. The map stops growing at a bound (a log whose every line has another browser), past
// which new spellings go to the dictionary.
class KeyCache {
 public:
  struct Hit {
    KeyRef ref;
    std::uint64_t hash;  // foldedHash(key)
  };

  explicit KeyCache(KeyDictionary* dictionary = nullptr) : dictionary_(dictionary) {}
  void use(KeyDictionary& dictionary) {
    if (dictionary_ != &dictionary) {
      dictionary_ = &dictionary;
      slots_.clear();
      held_ = 0;
      texts_ = TextBlocks();
      copied_ = 0;
    }
  }

  // The hash the map finds key by.
  static std::uint64_t spellingHash(std::string_view key) noexcept {
    if (__builtin_expect(!sampled(key.size()), 0)) return wholeHash(key);
    std::uint64_t w[6];
    std::memcpy(w, key.data(), kHead);
    std::memcpy(w + 2, key.data() + key.size() - kTail, kTail);
    const unsigned char* secret = XXH3_kSecret;
    const std::uint64_t acc = key.size() * XXH_PRIME64_1 +
                              XXH3_mul128_fold64(w[0] ^ XXH_readLE64(secret), w[1] ^ XXH_readLE64(secret + 8)) +
                              XXH3_mul128_fold64(w[2] ^ XXH_readLE64(secret + 16), w[3] ^ XXH_readLE64(secret + 24)) +
                              XXH3_mul128_fold64(w[4] ^ XXH_readLE64(secret + 32), w[5] ^ XXH_readLE64(secret + 40));
    return XXH3_avalanche(acc);
  }

  // The ids and folded hash of key, whose spellingHash is bytes; address is that of the entry it
  // stands in, kept by the dictionary when the key is new. folded, when given, is foldedHash(key).
  Hit find(std::string_view address, std::string_view key, std::uint64_t bytes, const std::uint64_t* folded = nullptr) {
    const auto foldedOf = [&] { return folded != nullptr ? *folded : foldedHash(key); };
    if (slots_.empty()) return miss(address, key, bytes, foldedOf(), 0, false);
    const Probe first = probe(key, bytes);
    if (first.hit != nullptr) return {first.hit->ref, first.hit->hash};
    if (first.tooLong) return passed(address, key, foldedOf());
    if (!first.alike || !sampled(key.size())) return miss(address, key, bytes, foldedOf(), first.free, false);
    const std::uint64_t hash = foldedOf();
    const Probe second = probe(key, hash);
    if (second.hit != nullptr) return {second.hit->ref, second.hit->hash};
    if (second.tooLong) return passed(address, key, hash);
    return miss(address, key, hash, hash, second.free, true);
  }
  // The same where the folded hash is known.
  KeyRef findFolded(std::string_view address, std::string_view key, std::uint64_t hash) {
    return find(address, key, key.size() > kSampledUpTo ? hash : spellingHash(key), &hash).ref;
  }
  // Asks for the slot where the probe of a key of spellingHash bytes starts.
  void prefetch(std::uint64_t bytes) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + (bytes & (slots_.size() - 1)));
  }

 private:
  // Whether the n bytes at a and b are the same, for a key found by its hash: nearly always, so the
  // differences of all 16 bytes at a time are gathered and tested once, without a branch a step
  // (up to the sampled keys' length: a longer one is compared until its first difference).
  static bool sameSpelling(const char* a, const char* b, std::size_t n) noexcept {
#if defined(__SSE2__)
    if (n >= 16 && n <= kSampledUpTo) {
      const auto differ = [](const char* x, const char* y) {
        return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
      };
      __m128i d = differ(a + n - 16, b + n - 16);
      for (std::size_t i = 0; i + 16 < n; i += 16) d = _mm_or_si128(d, differ(a + i, b + i));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
    }
#endif
    return sameBytes(a, b, n);
  }

  static constexpr std::size_t kMostHeld = 1 << 15;
  static constexpr std::size_t kHead = 16, kTail = 32;  // the bytes of a key that spellingHash samples
  static constexpr std::size_t kSampledUpTo = 256;
  static bool sampled(std::size_t size) noexcept { return size > kHead + kTail && size <= kSampledUpTo; }
  // spellingHash of a key it does not sample.
  [[gnu::noinline]] static std::uint64_t wholeHash(std::string_view key) noexcept {
    return key.size() > kSampledUpTo ? foldedHash(key) : XXH3_64bits(key.data(), key.size());
  }
  static constexpr unsigned kMostProbed = 32;
  static constexpr std::uint32_t kByFolded = 1u << 31;  // in size: the slot placed by the folded hash
  struct Slot {
    std::uint32_t tag;   // the high half of the hash it is placed by
    std::uint32_t size;  // with kByFolded
    const char* text;    // nullptr where free
    KeyRef ref;
    std::uint64_t hash;  // foldedHash
  };
  // What a probe by hash h met: key's slot, else the free slot where it ended, whether it met another
  // spelling of key's size and tag, and whether it gave up (a run of slots longer than kMostProbed).
  struct Probe {
    const Slot* hit;
    std::size_t free;
    bool alike;
    bool tooLong;
  };
  Probe probe(std::string_view key, std::uint64_t h) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t slot = h & mask;
    bool alike = false;
    for (unsigned probes = 0; probes < kMostProbed; ++probes, slot = (slot + 1) & mask) {
      const Slot& s = slots_[slot];
      if (s.text == nullptr) return {nullptr, slot, alike, false};
      if (s.tag == tag && (s.size & ~kByFolded) == key.size()) {
        if (sameSpelling(s.text, key.data(), key.size())) return {&s, 0, alike, false};
        alike = true;
      }
    }
    return {nullptr, 0, alike, true};
  }
  // Adds key, placed by h (its folded hash where byFolded), at slot unless the map grows first.
  Hit miss(std::string_view address, std::string_view key, std::uint64_t h, std::uint64_t hash, std::size_t slot,
           bool byFolded);
  // From the dictionary, not held here.
  Hit passed(std::string_view address, std::string_view key, std::uint64_t hash) {
    return {dictionary_->intern(address, key, hash), hash};
  }

  KeyDictionary* dictionary_;
  std::vector<Slot> slots_;
  std::size_t held_ = 0;
  // The held spellings' own copies, each from a cache line's start, so that a key of up to 128 bytes
  // takes two lines (the dictionary's text, after its address, mostly three); up to about what stays
  // in a core's cache, past which the slots lead to the dictionary's texts.
  static constexpr std::size_t kMostCopied = 1024 * 1024;
  TextBlocks texts_;
  std::size_t copied_ = 0;
  const char* copy(std::string_view text);  // text's copy, or text itself past kMostCopied
};

}  // namespace kelvane::logscan_detail
