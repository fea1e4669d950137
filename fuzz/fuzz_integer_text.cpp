// Fuzz target: integer texts read against a second, plainer reading; every value read writes back to
// a text that reads as the same value.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/integer_text.h"
#include "fuzz/fuzz_check.h"

namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The reading in other words: after the leading spaces comes a hexadecimal form (prefix, digits only)
// or a decimal form (sign, digits only); the digits are validated first, then converted by strtoll /
// strtoull, which see only the digits, and the range is checked on the 64-bit result.
std::optional<std::int32_t> plainReading(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(first);
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (rest.substr(0, prefix.size()) != prefix) continue;
    std::string_view digits = rest.substr(prefix.size());
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
      if (!isHexDigit(c)) return std::nullopt;
    }
    // Leading zeros do not count against the eight digits that 32 bits hold.
    const std::size_t nonZero = digits.find_first_not_of('0');
    if (nonZero != std::string_view::npos && digits.size() - nonZero > 8) return std::nullopt;
    const unsigned long long value = std::strtoull(std::string(digits).c_str(), nullptr, 16);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  std::string_view digits = rest;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!isDecimalDigit(c)) return std::nullopt;
  }
  const std::size_t nonZero = digits.find_first_not_of('0');
  if (nonZero != std::string_view::npos && digits.size() - nonZero > 10) return std::nullopt;
  errno = 0;
  const long long value = std::strtoll(std::string(rest).c_str(), nullptr, 10);
  if (errno != 0 || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> read = kelvane::parseIntegerText(text);
  FUZZ_CHECK(read == plainReading(text));

  // The two other ways of reading agree with the first.
  FUZZ_CHECK(kelvane::readIntegerText(text, 12345) == read.value_or(12345));
  try {
    const std::int32_t value = kelvane::readIntegerText(text);
    FUZZ_CHECK(read && *read == value);
  } catch (const kelvane::Error& e) {
    FUZZ_CHECK(!read);
    // what() is a C string: a text with a NUL shows up to the NUL.
    const std::string message = "'" + text + "' is not a valid integer value";
    FUZZ_CHECK(std::string(e.what()) == message.substr(0, message.find('\0')));
  }

  if (read) {
    // Written back: plain decimal, and read again as the same value.
    const std::string written = kelvane::integerText(*read);
    FUZZ_CHECK(written == std::to_string(*read));
    FUZZ_CHECK(kelvane::parseIntegerText(written) == read);
  }

  // Every 32-bit value, taken from the first bytes, survives writing and reading.
  if (size >= 4) {
    const std::int32_t value = static_cast<std::int32_t>(std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                                         std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
    FUZZ_CHECK(kelvane::parseIntegerText(kelvane::integerText(value)) == value);
  }
  return 0;
}
