// Writing and reading tab-separated fields.
#include "common/tsv_text.h"

#include <algorithm>
#include <cstring>

#include "common/sixteen_bytes.h"

namespace kelvane {

// Fields are most of a partial's rows and this check most of their writing: the bytes are compared
// sixteen at a time where the processor can, a short text padded with blanks (which need no escape).
bool needsTsvEscape(std::string_view s) noexcept {
#if defined(__SSE2__)
  return anySixteenBytes(s, ' ', [](__m128i v) {
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    return _mm_movemask_epi8(hit) != 0;
  });
#else
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; });
#endif
}

char* putTsvField(char* at, std::string_view s) noexcept {
  if (!needsTsvEscape(s)) {
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    return at + s.size();
  }
  for (const char c : s) {
    switch (c) {
      case '\\': *at++ = '\\'; *at++ = '\\'; break;
      case '\t': *at++ = '\\'; *at++ = 't'; break;
      case '\n': *at++ = '\\'; *at++ = 'n'; break;
      case '\r': *at++ = '\\'; *at++ = 'r'; break;
      default: *at++ = c;
    }
  }
  return at;
}

void appendTsvField(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out.resize(start + 2 * s.size());
  out.resize(static_cast<std::size_t>(putTsvField(out.data() + start, s) - out.data()));
}

std::string tsvField(std::string_view s) {
  std::string out;
  appendTsvField(out, s);
  return out;
}

bool appendTsvUnescaped(std::string& out, std::string_view field) {
  for (std::size_t i = 0; i < field.size(); ++i) {
    const std::size_t slash = field.find('\\', i);
    out.append(field.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
    if (i == field.size()) return false;
    switch (field[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      default: return false;
    }
  }
  return true;
}

}  // namespace kelvane
