// JSON numbers and UTC moments, written without printf: a report writes several for each of up to
// hundreds of thousands of addresses. The JSON strings are written beside the escaper they share with
// the HTML report, in text_escape.cpp.
#include "common/json_text.h"

#include <charconv>
#include <chrono>

namespace kelvane {

namespace {

// printf's %0*lld: at least width characters, zeros after the sign.
void appendPadded(std::string& out, long long value, int width) {
  char digits[24];
  // Negating in unsigned arithmetic also gives the right magnitude for the lowest long long, whose
  // positive value does not fit the signed type.
  const unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  const int count = static_cast<int>(end - digits);
  // The sign takes one place of the width: -5 at width 4 becomes "-005".
  if (value < 0) {
    out.push_back('-');
    --width;
  }
  if (count < width) out.append(static_cast<std::size_t>(width - count), '0');
  out.append(digits, end);
}

// value in exactly width decimal digits (value < 10^width), zeros first; the end of them.
char* fixedDigits(char* at, std::uint64_t value, int width) noexcept {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

namespace {

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The four hex digits at s[at], moving at past them.
bool hex4(std::string_view s, std::size_t& at, std::uint32_t& value) {
  if (at + 4 > s.size()) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s[at++];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return false;
  }
  return true;
}

}  // namespace

bool appendJsonStringBytes(std::string& out, std::string_view token) {
  if (token.empty() || token[0] != '"') return false;
  std::size_t at = 1;
  for (;;) {
    // The bytes up to the next quote or backslash as they stand: most strings hold neither.
    const std::size_t stop = token.find_first_of("\"\\", at);
    if (stop == std::string_view::npos) return false;
    out.append(token.substr(at, stop - at));
    at = stop + 1;
    if (token[stop] == '"') break;
    if (at >= token.size()) return false;
    switch (token[at++]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(token, at, cp)) return false;
        if (cp < 0x100) {
          out.push_back(static_cast<char>(cp));
          break;
        }
        if (cp >= 0xD800 && cp < 0xDC00) {
          std::uint32_t low = 0;
          if (token.substr(at, 2) != "\\u") return false;
          at += 2;
          if (!hex4(token, at, low) || low < 0xDC00 || low >= 0xE000) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return token.find_first_not_of(" \t\r\n", at) == std::string_view::npos;
}

void appendJsonNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void appendJsonNumber(std::string& out, double value) {
  char text[32];
  const char* end = std::to_chars(text, text + sizeof text, value).ptr;
  const std::string_view written(text, static_cast<std::size_t>(end - text));
  out += written;
  // The value 1.0 comes out of to_chars as "1" and gets ".0"; "1e+20" already reads as a
  // floating-point number and stays.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void appendUtcTime(std::string& out, std::int64_t ns) {
  using namespace std::chrono;
  // Floor division: a moment before the epoch has its fraction counted forward from the second before.
  const std::int64_t seconds = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  const std::int64_t fraction = ns - seconds * 1'000'000'000;
  const sys_days day = floor<days>(sys_seconds{std::chrono::seconds{seconds}});
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{sys_seconds{std::chrono::seconds{seconds}} - day};
  // The fields of fixed width written into one buffer, appended at once; a year outside 0 to 9999
  // goes first, as printf's %04d writes it.
  const int year = static_cast<int>(date.year());
  char text[32];
  char* at = text;
  if (year >= 0 && year <= 9999) {
    at = fixedDigits(at, static_cast<unsigned>(year), 4);
  } else {
    appendPadded(out, year, 4);
  }
  *at++ = '-';
  at = fixedDigits(at, static_cast<unsigned>(date.month()), 2);
  *at++ = '-';
  at = fixedDigits(at, static_cast<unsigned>(date.day()), 2);
  *at++ = 'T';
  at = fixedDigits(at, static_cast<std::uint64_t>(time.hours().count()), 2);
  *at++ = ':';
  at = fixedDigits(at, static_cast<std::uint64_t>(time.minutes().count()), 2);
  *at++ = ':';
  at = fixedDigits(at, static_cast<std::uint64_t>(time.seconds().count()), 2);
  *at++ = '.';
  at = fixedDigits(at, static_cast<std::uint64_t>(fraction), 9);
  *at++ = 'Z';
  out.append(text, at);
}

std::string utcTimeText(std::int64_t ns) {
  std::string out;
  out.reserve(32);
  appendUtcTime(out, ns);
  return out;
}

std::optional<std::int64_t> readUtcTime(std::string_view text) noexcept {
  using namespace std::chrono;
  // 2026-12-18T20:06:49.123456789Z: the separators at fixed places, digits everywhere else.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  const auto number = [text](std::size_t at, std::size_t width) {
    std::int64_t value = 0;
    for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const year_month_day date{year{static_cast<int>(number(0, 4))}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  const std::int64_t hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t seconds = sys_days{date}.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
  // Before the epoch the fraction is taken from the next second, so that the earliest moment held
  // does not pass the range on the way.
  const std::int64_t fraction = number(20, 9);
  const bool before = seconds < 0;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(before ? seconds + 1 : seconds, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, before ? fraction - 1'000'000'000 : fraction, &ns)) {
    return std::nullopt;
  }
  return ns;
}

}  // namespace kelvane
