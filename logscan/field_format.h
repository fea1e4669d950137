// A server's own line format, Apache LogFormat or nginx log_format, compiled into literals and fields
// and matched against lines.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::logscan_detail {

// The first c in [from, end), or end. Most fields of a log line are a few bytes long ("-", a status,
// a size) or some tens (a request, a browser), for which 16 bytes a compare beat a call of memchr;
// longer ones go on with memchr.
inline const char* findShort(const char* from, const char* end, char c) noexcept {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  for (const char* stop = end - from > 64 ? from + 64 : end; stop - from >= 16; from += 16) {
    const unsigned bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), wanted)));
    if (bits != 0) return from + __builtin_ctz(bits);
  }
  if (end - from < 16) {
    for (; from < end; ++from)
      if (*from == c) return from;
    return end;
  }
#else
  const char* stop = end - from > 16 ? from + 16 : end;
  for (; from < stop; ++from)
    if (*from == c) return from;
  if (from == end) return end;
#endif
  const void* found = std::memchr(from, c, static_cast<std::size_t>(end - from));
  return found != nullptr ? static_cast<const char*>(found) : end;
}

// The bits set in a 16-byte compare's mask. The build's baseline has no popcount instruction, and
// __builtin_popcount would be a call.
inline unsigned bitsSet16(unsigned mask) noexcept {
  mask -= (mask >> 1) & 0x5555u;
  mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
  mask = (mask + (mask >> 4)) & 0x0F0Fu;
  return (mask + (mask >> 8)) & 0x1Fu;
}

// Whether a and b are the same text but for the letter case of ASCII letters (header and field names).
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// What a field of a line means to the scan.
enum class FieldRole : unsigned char { kOther, kAddress, kAgent, kForwardedFor, kForwarded };

// The fields of one line that the scan reads, as they stand in the line (the server's escapes kept:
// they map distinct values to distinct texts, which is all the count needs).
struct FieldValues {
  std::string_view address;
  std::string_view agent;
  std::string_view forwardedFor;
  std::string_view forwarded;
};

class FieldFormat {
 public:
  // An Apache LogFormat string: the % directives (with their conditions, < and > and {arguments}),
  // %% and the configuration's escapes \" \\ \t \n, optionally within the configuration's double
  // quotes. Raises LogFormatError.
  static FieldFormat apache(std::string_view text);
  // An nginx log_format string: $variable and ${variable}, optionally as the configuration's quoted
  // parts ('...' '...'). Raises LogFormatError.
  static FieldFormat nginx(std::string_view text);

  // Whether the format holds a field of role.
  bool has(FieldRole role) const noexcept;

  // Reads line; false when it does not match the format. A literal matches itself; a field between
  // double quotes ends at the first quote that no backslash escapes; %t is its [...]; any other field
  // ends where the literal after it starts (past the blanks it holds itself, as $time_local's one),
  // the last field at the line's end.
  bool read(std::string_view line, FieldValues& values) const noexcept;

 private:
  enum class Shape : unsigned char { kToken, kQuoted, kBracketed };
  struct Field {
    std::string name;  // as written, for messages
    FieldRole role = FieldRole::kOther;
    Shape shape = Shape::kToken;
    unsigned blanksInside = 0;
    std::string after;  // the literal up to the next field or the end
  };

  void addField(Field field);
  void addLiteral(char c);
  // Checks the compiled format and settles the shapes; raises LogFormatError.
  void finish();

  std::string lead_;  // the literal before the first field
  std::vector<Field> fields_;
};

}  // namespace kelvane::logscan_detail
