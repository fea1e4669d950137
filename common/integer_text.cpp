// Reading and writing integer texts.
#include "common/integer_text.h"

#include "common/error.h"
#include "common/messages.h"

namespace kelvane {

namespace {

// Turns text into a signed 32-bit integer and back. Both readIntegerText forms go through
// parseIntegerText, which skips leading spaces, takes the hexadecimal or the decimal path by
// prefix and gives nullopt on failure; one form then throws, the other returns its fallback.
// hexValue serves the hexadecimal path, where its -1 marks a character that is no digit.
int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int32_t> parseIntegerText(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string_view rest = text.substr(i);
  if (rest.empty()) return std::nullopt;

  // Hexadecimal: a prefix, then digits, no sign; up to 32 bits taken as two's complement.
  std::size_t prefix = 0;
  if (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X') {
    prefix = 1;
  } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    prefix = 2;
  }
  if (prefix != 0) {
    std::string_view digits = rest.substr(prefix);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      const int d = hexValue(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(d);
      // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication
      // and cannot wrap in 64 bits, however long the text is.
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }

  // Decimal: an optional sign, then digits, within the signed 32-bit range.
  bool negative = false;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  // The negative range reaches one further: "-2147483648" passes, "2147483648" gives nullopt.
  const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > limit) return std::nullopt;
  }
  // Negated in 64 bits, since the magnitude 2147483648 does not fit a positive int32_t.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value))
                  : static_cast<std::int32_t>(value);
}

std::int32_t readIntegerText(std::string_view text) {
  if (auto value = parseIntegerText(text)) return *value;
  throw Error(msg::format(msg::kNotValidInteger, text));
}

std::int32_t readIntegerText(std::string_view text, std::int32_t fallback) noexcept {
  return parseIntegerText(text).value_or(fallback);
}

std::string integerText(std::int32_t value) { return std::to_string(value); }

}  // namespace kelvane
