// The entry of a log line (address "=" key), and the reader of a line too long for a chunk, which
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

// Where the parts of a line's entry stand in the line. The entry of a line is address "=" key: the
// address is the text before the line's first blank (empty when it has none or begins with one), the
// key is the part after the last double quote of the line without its last character.
struct EntryLayout {
  std::size_t addressSize;
  std::size_t keyStart;
  std::size_t keySize;
  bool addressHasEquals;  // an "=" stands in the address

  std::size_t size() const noexcept { return addressSize + 1 + keySize; }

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

  // Writes the entry of line to the size() bytes at out. out may be line itself, so that the entry
  // replaces the line in place; the room must still be size() bytes, which is more than the line when
  // it holds no quote (the key is then all of the line but its last character).
  void write(const char* line, char* out) const noexcept {
    // The key first: in place it may start before the "=" is written over the line's blank.
    if (keySize != 0) std::memmove(out + addressSize + 1, line + keyStart, keySize);
    out[addressSize] = '=';
    if (out != line && addressSize != 0) std::memcpy(out, line, addressSize);
  }
};

// Appends the entry of line to out.
inline void appendEntryOfLine(std::string_view line, ByteBuffer& out) {
  const EntryLayout layout = EntryLayout::of(line);
  const std::size_t at = out.size();
  out.resize(at + layout.size());
  layout.write(line.data(), out.data() + at);
}

// The entry of a line too long for a chunk, made while the line was read piece by piece.
struct LongLineEntry {
  bool present = false;   // false also when a NUL ended the line right at its start
  std::string_view text;  // the entry, address "=" key; read whole, the line itself
  bool overLimit = false;  // read whole, the line was longer than the limit and text is empty
  bool shaped = false;     // not read whole: the line had the default rule's shape (a blank after its
                           // address and a double quote before its last character), as a line of a chunk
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
// line_entry.cpp), and at its end it is replaced by its entry. When rest is given, the bytes after the
// line's break (after the LF of a CR LF pair, for which one more read may be made) are appended to it.
// With wholeUpTo other than 0 the line is read whole instead, for a format that needs all of it: its
// text when it is at most wholeUpTo bytes long, else overLimit, having held no more than wholeUpTo bytes
// and the last piece. What readMore raises goes through.
LongLineRead readLongLine(ByteBuffer& bytes, std::size_t base, const ReadMore& readMore, ByteBuffer* rest,
                          std::size_t wholeUpTo = 0);

}  // namespace kelvane::logscan_detail
