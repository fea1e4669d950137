// The walk both escapers take: runs of bytes that stand as they are appended whole, valid UTF-8 kept,
// every other byte handed to the rules of the output.
#include "common/text_escape.h"

#include <array>

#include "common/json_text.h"

namespace kelvane {

std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

namespace {

// The bytes that plain(b) keeps, as a table: one load a byte in the runs.
template <class Rules>
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  for (unsigned b = 0; b < 256; ++b) table[b] = Rules::plain(static_cast<unsigned char>(b));
  return table;
}();

// Rules: plain(b) for an ASCII byte that stands as it is; ascii(out, b) for any other byte below 0x80;
// latin1(out, b) for a byte of 0x80 and above that begins no valid UTF-8 sequence.
template <class Rules>
void appendEscaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // The tool's own texts are nothing but plain runs, and most of a log line is one.
    std::size_t run = i;
    while (run < s.size() && kPlain<Rules>[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      if (const std::size_t n = utf8Length(s, i)) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        Rules::latin1(out, b);
        ++i;
      }
      continue;
    }
    Rules::ascii(out, b);
    ++i;
  }
}

struct JsonRules {
  static constexpr bool plain(unsigned char b) noexcept { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }
  static void escape(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  static void ascii(std::string& out, unsigned char b) {
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: escape(out, b);  // the other control characters and DEL
    }
  }
  static void latin1(std::string& out, unsigned char b) { escape(out, b); }
};

struct HtmlRules {
  static constexpr bool plain(unsigned char b) noexcept {
    if (b == '\t' || b == '\n' || b == '\r') return true;
    return b >= 0x20 && b < 0x7F && b != '&' && b != '<' && b != '>' && b != '"' && b != '\'';
  }
  static void ascii(std::string& out, unsigned char b) {
    switch (b) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += "\uFFFD";  // the other control characters and DEL
    }
  }
  // The byte is its code point, two bytes in UTF-8.
  static void latin1(std::string& out, unsigned char b) {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
};

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view s) { appendEscaped<HtmlRules>(out, s); }

// Here rather than in json_text.cpp, so that the walk is inlined into the writer of every JSON string.
void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendEscaped<JsonRules>(out, s);
  out.push_back('"');
}

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendJsonString(out, s);
  return out;
}

}  // namespace kelvane
