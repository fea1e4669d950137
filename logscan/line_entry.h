// The entry of a log line, an address and a key, and the reader of a line too long for a chunk, which
// keeps only what the line's entry needs.
#pragma once

#include <string.h>  // memrchr

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "logscan/byte_buffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::logscan_detail {

// The part of text after its last double quote (code 34); the whole text when it holds none.
inline std::string_view afterLastQuote(std::string_view text) noexcept {
  const void* quote = text.empty() ? nullptr : ::memrchr(text.data(), '"', text.size());
  if (quote == nullptr) return text;
  return text.substr(static_cast<std::size_t>(static_cast<const char*>(quote) - text.data()) + 1);
}

// An entry as its two parts: the address, which holds no "=", and the key (the browser), views into a
// line or into the buffers of the reader that made it. Entries are equal under the collation when both
// parts are; where an entry is printed whole it is address "=" key.
struct EntryParts {
  std::string_view address;
  std::string_view key;
};

// Where the line's first blank stands (line.size() when it has none), and whether an "=" stands
// before it. The address before the blank is short (an IPv4 address takes at most 15 bytes), so one
// 16-byte look mostly finds both, where two memchr calls cost more in calls than in search.
struct AddressEnd {
  std::size_t blank;
  bool equals;

  static AddressEnd of(std::string_view line) noexcept {
#if defined(__SSE2__)
    // 16 bytes at a time over the first 48, which hold an IPv4 address, an IPv6 one and most host
    // names; memchr for the rest.
    bool equals = false;
    for (std::size_t at = 0; at < 48 && at + 16 <= line.size(); at += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + at));
      const unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))));
      const unsigned eqs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('='))));
      if (blanks != 0) {
        const unsigned blank = static_cast<unsigned>(__builtin_ctz(blanks));
        return {at + blank, equals || (eqs & ((1u << blank) - 1)) != 0};
      }
      equals = equals || eqs != 0;
    }
#endif
    const void* blank = line.empty() ? nullptr : std::memchr(line.data(), ' ', line.size());
    const std::size_t at = blank != nullptr ? static_cast<std::size_t>(static_cast<const char*>(blank) - line.data()) : line.size();
    return {at, at != 0 && std::memchr(line.data(), '=', at) != nullptr};
  }
};

// Where the parts of a line's entry stand in the line under the default rule: the address is the text
// before the line's first blank (empty when it has none or begins with one), the key is the part after
// the last double quote of the line without its last character. An "=" in the address ends the entry's
// address there (see LineReader::entryOf).
struct EntryLayout {
  std::size_t addressSize;
  std::size_t keyStart;
  std::size_t keySize;
  bool addressHasEquals;  // an "=" stands in the address

  static EntryLayout of(std::string_view line) noexcept {
    const void* quote = line.size() > 1 ? ::memrchr(line.data(), '"', line.size() - 1) : nullptr;
    return withQuote(line, static_cast<const char*>(quote));
  }

  // The same, given the line's last double quote before its last character (nullptr when none).
  static EntryLayout withQuote(std::string_view line, const char* quote) noexcept {
    const AddressEnd blank = AddressEnd::of(line);
    const std::size_t address = blank.blank != line.size() ? blank.blank : 0;
    const std::size_t keyStart = quote != nullptr ? static_cast<std::size_t>(quote + 1 - line.data()) : 0;
    const std::size_t keyEnd = line.empty() ? 0 : line.size() - 1;
    return EntryLayout{address, keyStart, keyEnd - keyStart, address != 0 && blank.equals};
  }

};

// A line too long for a chunk, kept to what its entry needs while it was read piece by piece.
struct LongLineEntry {
  bool present = false;   // false also when a NUL ended the line right at its start
  std::string_view line;  // a line of the same entry under the default rule; read whole, the line itself
  bool overLimit = false;  // read whole, the line was longer than the limit and line is empty
  bool endsAtNul = false;           // the line's break is a NUL
  std::uint64_t nulOffset = 0;      // where that NUL stands, from the line's start
};

// Appends the next bytes of an input to the buffer it is given; returns how many, 0 at the input's end.
using ReadMore = std::function<std::size_t(ByteBuffer& bytes)>;

// What readLongLine gives.
struct LongLineRead {
  LongLineEntry entry;      // held in the buffer from the line's start on
  bool inputEnded = false;  // readMore reported the input's end
};

// Reads on a line whose start is in bytes from base on (bytes before base are left as they are) up to
// its end: a CR, an LF, a NUL or the input's end (a NUL ends the line only, see common/line_breaks.h). While it is read the line is kept short (see
// line_entry.cpp), to a line of the same entry. When rest is given, the bytes after the
// line's break (after the LF of a CR LF pair, for which one more read may be made) are appended to it.
// With wholeUpTo other than 0 the line is read whole instead, for a format that needs all of it: its
// text when it is at most wholeUpTo bytes long, else overLimit, having held no more than wholeUpTo bytes
// and the last piece. What readMore raises goes through.
LongLineRead readLongLine(ByteBuffer& bytes, std::size_t base, const ReadMore& readMore, ByteBuffer* rest,
                          std::size_t wholeUpTo = 0);

}  // namespace kelvane::logscan_detail
